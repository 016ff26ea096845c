/*
 * Small shared helpers: local-time and duration texts, version parsing, program folders resolved
 * once per process, a curl HEAD probe, file times, and file I/O wrappers. ReadOnlyFile reads only
 * by offset, with pread or a mapping that lasts one call, so the file position is never shared
 * state. AtomicFileWriter writes to a pid-suffixed temporary file beside the target. Its Commit
 * flushes, closes, runs an optional hook, renames over the target and may flush the folder; a
 * failure at any step removes the temporary file and keeps the first error text. JsonByteSize
 * estimates the memory held by a JSON tree.
 */
#include "base/util.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace base {

namespace fs = std::filesystem;

LocalTime LocalTimeStr(TimePoint at, bool show_seconds, bool show_date, bool show_time_zone,
                       bool show_weekday) {
  // The offset is read from the current time. `at` is then shifted by that offset and formatted
  // with gmtime_r, so the UTC fields read as local wall-clock fields. For example, 12:00 UTC with
  // an offset of +120 min gives 14:00.
  const time_t now = Clock::to_time_t(Clock::now());
  struct tm local {};
  long offset_min = 0;
  std::string zone;
  {
    // The C library keeps the zone names in storage of its own that a
    // concurrent call may rebuild: read them one caller at a time.
    static std::mutex zone_mu;
    std::lock_guard lock(zone_mu);
    localtime_r(&now, &local);
    offset_min = local.tm_gmtoff / 60;  // truncated toward zero
    zone = local.tm_zone ? local.tm_zone : "";
  }

  // floor rounds down even before the epoch, so a negative fractional time falls to the earlier
  // second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const time_t shifted = static_cast<time_t>(secs + offset_min * 60);
  struct tm t {};
  gmtime_r(&shifted, &t);

  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string text;
  if (show_date) {
    // With the weekday the text reads "Mon MM-DD HH:MM(zone)"; without it, the year leads:
    // "YYYY-MM-DD HH:MM(zone)".
    if (show_weekday) {
      text = fmt::format("{} ", kDays[t.tm_wday % 7]);
    } else {
      text = fmt::format("{:04}-", t.tm_year + 1900);
    }
    text += fmt::format("{:02}-{:02} ", t.tm_mon + 1, t.tm_mday);
  }
  text += fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min);
  if (show_seconds) text += fmt::format(":{:02}", t.tm_sec);
  // An empty zone name still appends "()".
  if (show_time_zone) text += "(" + zone + ")";
  return {std::move(text), static_cast<int>(offset_min)};
}

std::string DurationStr(std::chrono::microseconds d) {
  using namespace std::chrono;
  // Negative durations are shown the usual way: whole days below zero.
  int64_t us = d.count();
  // Days are floored, so the remainder is never negative. For -1 s, us = -1,000,000 gives days =
  // -1 and leaves 86,399,000,000 us, shown as "-1 day, 23:59:59".
  int64_t days = us >= 0 ? us / 86'400'000'000LL : -((-us + 86'399'999'999LL) / 86'400'000'000LL);
  us -= days * 86'400'000'000LL;
  const int64_t secs = us / 1'000'000;
  const int64_t micro = us % 1'000'000;
  std::string out;
  if (days != 0) out = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
  out += fmt::format("{}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  // Microseconds are shown only when non-zero, and then always with six digits.
  if (micro != 0) out += fmt::format(".{:06}", micro);
  return out;
}

// Keeps seconds within one day, wrapping negative values into range, then shows whole minutes,
// which may exceed 59. For example, 3725 s gives "62:05s" and -5 s gives 86395 s, "1439:55s".
std::string MinSecStr(std::chrono::microseconds d) {
  int64_t us = d.count();
  int64_t s = (us / 1'000'000) % 86400;
  if (s < 0) s += 86400;
  return fmt::format("{:02}:{:02}s", s / 60, s % 60);
}

// All digits build one number, and the count of digits after the first "." sets the divisor; later
// dots and any other characters are skipped. "1.2.3" gives 123 / 100 = 1.23, "v10" gives 10, and
// "2." gives 2.
double VersionStringToFloat(std::string_view text) {
  double value = 0.0;
  int after_point = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (after_point >= 0) ++after_point;
    } else if (c == '.' && after_point < 0) {
      after_point = 0;
    }
  }
  if (after_point <= 0) return value;
  double div = 1.0;
  for (int i = 0; i < after_point; ++i) div *= 10.0;
  return value / div;
}

// Resolved once, on the first call, from the Linux /proc/self/exe link. When the link cannot be
// read, it falls back to the working folder at that moment.
const fs::path& PagesDir() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
  }();
  return dir;
}

// Also computed once; an empty variable counts as unset. A relative value is made absolute from
// the working folder at the first call. Links are resolved as far as the path exists, and on error
// the lexically normalised form is used instead.
const fs::path& ProgramDir() {
  static const fs::path dir = [] {
    const char* data = std::getenv("TOVO_DATA_DIR");
    if (data == nullptr || *data == '\0') return PagesDir();
    std::error_code ec;
    const fs::path named = fs::absolute(data, ec);
    const fs::path resolved = fs::weakly_canonical(named, ec);
    return ec ? named.lexically_normal() : resolved;
  }();
  return dir;
}

fs::path TovoPath(std::string_view name) {
  return ProgramDir() / fs::path(name);
}

namespace {
// A curl write callback that accepts and drops every byte. Returning less than size * n would make
// curl fail the transfer.
size_t DiscardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}
}  // namespace

int TestWebServer(const std::string& address) {
  CURL* curl = curl_easy_init();
  if (!curl) return -2;
  const std::string url = "http://" + address;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // NOBODY makes curl send HEAD. Redirects are not followed, so any HTTP status counts as an
  // answer. NOSIGNAL keeps the timeouts from using signals, and NOPROXY "*" forces a direct
  // connection.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 500L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2500L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return 0;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    spdlog::debug("Connection to {} failed.  Timeout!", address);
    return -1;
  }
  spdlog::debug("Connection to {} failed.  Exception: {}", address, curl_easy_strerror(rc));
  return -2;
}

// Fractional seconds are dropped by floor, so the text always ends in ".000Z".
std::string IsoZulu(TimePoint t) {
  const time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm u {};
  gmtime_r(&s, &u);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", u.tm_year + 1900, u.tm_mon + 1,
                     u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
}

bool FileTimeUtc(const fs::path& p, TimePoint& out) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds of the mtime are summed and then cast to the clock's tick; a coarser
  // tick truncates the remainder.
  out = TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

// Comparing the lengths first keeps std::equal from reading past `b`. Characters pass through
// unsigned char because tolower is undefined for negative values other than EOF.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  // The self-move check keeps the object from closing its own descriptor. The source keeps its
  // size but no longer owns a descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads with pread from offset 0 up to the size given at construction, so threads can share one
// descriptor. EINTR is retried. A short read just advances the offset, while a zero read before
// the end sets EIO. For example, a size of 100 KiB with piece 64 KiB gives calls of 65536 and
// 36864 bytes when the reads are full.
bool ReadOnlyFile::ReadEach(size_t piece, const std::function<bool(std::string_view)>& each) const {
  // The buffer is left uninitialised; only the `n` bytes actually read are handed on.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(piece);
  for (uint64_t offset = 0; offset < size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, size_ - offset));
    const ssize_t n = ::pread(fd_, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than it was
      return false;
    }
    offset += static_cast<uint64_t>(n);
    if (!each(std::string_view(buf.get(), static_cast<size_t>(n)))) return false;
  }
  return true;
}

bool ReadOnlyFile::WithMapped(const std::function<void(std::string_view)>& use) const {
  // An empty file cannot be mapped, because mmap rejects a length of zero, so `use` gets an empty
  // view without any mapping.
  if (size_ == 0) {
    use({});
    return true;
  }
  // A read-only shared mapping of the whole size. The view is valid only inside `use`, because the
  // mapping is removed right after it returns.
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return false;
  ::madvise(m, size_, MADV_SEQUENTIAL);
  use(std::string_view(static_cast<const char*>(m), size_));
  ::munmap(m, size_);
  return true;
}

// mkostemp replaces the six "X" with unique characters and creates the file exclusively. Unlinking
// it at once leaves the descriptor as the file's only reference.
int AnonymousFile(const fs::path& dir) {
  std::string name = (dir / "tovo-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// write may take fewer bytes than asked, so the loop resends the rest. EINTR is retried, and a
// zero-byte write is reported as EIO.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

AtomicFileWriter::AtomicFileWriter(const fs::path& path, AtomicWrite how)
    : path_(path), how_(std::move(how)) {
  tmp_ = path;
  // The temporary file sits in the target's folder, so the rename stays on one filesystem.
  tmp_ += fmt::format(".tmp{}", ::getpid());
  // O_TRUNC empties any leftover file of the same name. fchmod then sets the mode exactly, because
  // the mode given to open is reduced by the umask.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, how_.mode);
  if (fd_ < 0) {
    Fail("cannot create " + tmp_.string());
    return;
  }
  ::fchmod(fd_, static_cast<mode_t>(how_.mode));
}

AtomicFileWriter::~AtomicFileWriter() {
  // A descriptor that is still open means Commit never ran and nothing failed; the temporary file
  // is removed and the target stays untouched.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

// Keeps the failure's errno for the message; the temporary file goes.
bool AtomicFileWriter::Fail(const std::string& what) {
  // errno is saved first because close and unlink may change it. Only the first failure's text is
  // kept.
  const int e = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  if (error_.empty()) error_ = what + ": " + std::strerror(e);
  return false;
}

bool AtomicFileWriter::Append(std::string_view data) {
  if (fd_ < 0) return false;
  // After a failure the descriptor is closed, so every later Append, WriteAt or Commit returns
  // false. WriteFileAtomic relies on this when it ignores the results of Append and checks only
  // Commit.
  return WriteAll(fd_, data) || Fail("cannot write " + tmp_.string());
}

// pwrite does not move the file position, so later Append calls continue after the last appended
// byte. Writing past the end extends the file.
bool AtomicFileWriter::WriteAt(uint64_t offset, std::string_view data) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("cannot write " + tmp_.string());
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFileWriter::Commit(std::string* error) {
  const bool ok = [&] {
    if (fd_ < 0) return false;
    // The data is flushed before the rename, so the target name never shows content that is not
    // yet on disk. fd_ is cleared before close, so neither Fail nor the destructor closes the
    // descriptor a second time.
    if (::fsync(fd_) != 0) return Fail("cannot flush " + tmp_.string());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail("cannot flush " + tmp_.string());
    if (how_.before_replace) how_.before_replace();
    // rename replaces the target in one step. If it fails, Fail removes the temporary file and the
    // old file stays.
    if (::rename(tmp_.c_str(), path_.c_str()) != 0)
      return Fail("cannot rename to " + path_.string());
    if (how_.sync_folder) {
      // An empty parent path means the working folder. Failures to open or flush the folder are
      // not reported.
      const int dfd = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
    return true;
  }();
  // The error text is copied out only on failure. It holds the first failure recorded, even one
  // from an earlier Append.
  if (!ok && error) *error = error_;
  return ok;
}

bool WriteFileAtomic(const fs::path& path, std::initializer_list<std::string_view> parts,
                     std::string* error, const AtomicWrite& how) {
  AtomicFileWriter file(path, how);
  for (const std::string_view data : parts) file.Append(data);
  return file.Commit(error);
}

// Reads the whole file in binary mode. `out` is assigned only on success and is left as it was
// otherwise.
bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(ss).str();
  return true;
}

}  // namespace base

#include <nlohmann/json.hpp>

namespace base {

// An estimate: each node counts its own size plus the size of its container. Keys and strings
// longer than 15 characters add their capacity plus 1; shorter ones are counted as stored inside
// the string object. Numbers, booleans and null add nothing beyond the node itself.
size_t JsonByteSize(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  size_t n = sizeof(nlohmann::ordered_json);
  switch (v.type()) {
    case T::object:
      // ordered_map: a vector of pairs of key and value
      n += sizeof(nlohmann::ordered_json::object_t);
      for (const auto& [k, item] : v.items()) {
        n += sizeof(std::string) + (k.size() > 15 ? k.capacity() + 1 : 0);
        n += JsonByteSize(item);
      }
      break;
    case T::array:
      n += sizeof(nlohmann::ordered_json::array_t);
      for (const auto& item : v) n += JsonByteSize(item);
      break;
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      n += sizeof(std::string) + (s.size() > 15 ? s.capacity() + 1 : 0);
      break;
    }
    default:
      break;
  }
  return n;
}

}  // namespace base
