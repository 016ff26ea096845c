// Snapshot file container: header, payload and checksum.
//
//   "TOVOSNAP"            8 bytes, format tag
//   u32 container version
//   str kind              e.g. "ls.ProgramSchedule" (u32 length + bytes)
//   u32 kind version
//   u64 item count
//   u64 payload length, payload
//   u32 CRC-32 of everything before it
#include "base/snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

namespace base {

namespace fs = std::filesystem;

namespace {
// Checked against the file's first 8 bytes before anything else is read.
constexpr std::string_view kMagic = "TOVOSNAP";
// CheckSnapshotBytes refuses files with any other container version.
constexpr uint32_t kContainerVersion = 1;

// CRC-32 of `data` (the gzip one), continuing from the CRC of what came
// before it.
uint32_t Crc(std::string_view data, uint32_t before = 0) {
  // A nonzero `before` continues a running CRC, so Crc(b, Crc(a)) equals the CRC of a followed by
  // b; 0 starts fresh.
  return libdeflate_crc32(before, data.data(), data.size());
}

}  // namespace

FileBytes::~FileBytes() {
  // Only a mapped file is unmapped; bytes read into heap_ are freed by the unique_ptr.
  if (map_) ::munmap(map_, size_);
}

bool FileBytes::Read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is kept across close, so ReadSnapshotFile sees the fstat error and not one from close.
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    // The descriptor can be closed once the file is mapped; the mapping stays valid until munmap.
    // MAP_POPULATE reads the pages in now, not on first touch.
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      ::close(fd);
      map_ = m;
      data_ = static_cast<const char*>(m);
      size_ = size;
      return true;
    }
  }
  // Not mappable (an empty file, a pipe, a file system without it): read it.
  heap_ = std::make_unique_for_overwrite<char[]>(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, heap_.get() + done, size - done);
    // EINTR is retried. End of file or another read error stops the loop and keeps the bytes read
    // so far, so Read still returns true, with a shorter view.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  data_ = heap_.get();
  size_ = done;
  return true;
}

fs::path SnapshotPath(const fs::path& dir, std::string_view name) {
  // E.g. the name "schedule" gives dir/"schedule.pkl".
  return dir / (std::string(name) + ".pkl");
}

std::string SnapshotHead(std::string_view kind, uint32_t version, uint64_t count,
                         size_t payload_size) {
  // The head's length does not depend on payload_size. With kind "ls.ProgramSchedule" (18 bytes)
  // it is 8 + 4 + (4 + 18) + 4 + 8 + 8 = 54 bytes. That fixed length lets SnapshotFileWriter write
  // the head first and overwrite it in place.
  std::string head(kMagic);
  SnapWriter w(head);
  w.U32(kContainerVersion);
  w.Str(kind);
  w.U32(version);
  w.U64(count);
  w.U64(payload_size);
  return head;
}

std::string SnapshotTail(std::string_view head, std::string_view payload) {
  std::string tail;
  SnapWriter(tail).U32(Crc(payload, Crc(head)));
  return tail;
}

void WriteSnapshotFile(const fs::path& path, std::string_view kind, uint32_t version,
                       uint64_t count, std::string_view payload) {
  SnapshotFileWriter file(path, kind, version, count);
  file.Append(payload);
  file.Commit();
}

SnapshotFileWriter::SnapshotFileWriter(const fs::path& path, std::string_view kind,
                                       uint32_t version, uint64_t count)
    : file_(path), kind_(kind), version_(version), count_(count) {
  // Written with payload length 0; Commit rewrites the same bytes at offset 0 with the real
  // length.
  file_.Append(SnapshotHead(kind_, version_, count_, 0));
}

void SnapshotFileWriter::Append(std::string_view piece) {
  // crc_ covers the payload alone and starts from 0, since the head's final bytes are not known
  // yet.
  crc_ = Crc(piece, crc_);
  size_ += piece.size();
  file_.Append(piece);
}

void SnapshotFileWriter::Commit() {
  // The head has the same length with the real payload length in it.
  const std::string head = SnapshotHead(kind_, version_, count_, size_);
  // crc32_combine joins CRC(head) and the payload's CRC, given the payload length, into the CRC of
  // the head followed by the payload, so the payload is never reread.
  const auto whole =
      static_cast<uint32_t>(crc32_combine(Crc(head), crc_, static_cast<z_off_t>(size_)));
  std::string tail;
  SnapWriter(tail).U32(whole);
  std::string error;
  // Short-circuit order: a failed head rewrite or tail append skips the commit, so the old file
  // stays. The message prefers Commit's own error text.
  if (!file_.WriteAt(0, head) || !file_.Append(tail) || !file_.Commit(&error)) {
    throw std::runtime_error(
        fmt::format("cannot save snapshot: {}", error.empty() ? file_.error() : error));
  }
}

SnapshotRead ReadSnapshotFile(const fs::path& path, std::string_view kind, uint32_t oldest,
                              uint32_t newest, FileBytes& bytes, std::string_view& payload,
                              uint64_t& count, uint32_t& version, std::string& error) {
  if (!bytes.Read(path)) {
    // A missing file gets its own result, and LoadSnapshot logs it as info rather than as a
    // warning.
    if (errno == ENOENT) return SnapshotRead::kMissing;
    error = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
    return SnapshotRead::kBad;
  }
  return CheckSnapshotBytes(bytes.view(), kind, oldest, newest, payload, count, version, error);
}

SnapshotRead CheckSnapshotBytes(std::string_view file, std::string_view kind, uint32_t version,
                                std::string_view& payload, uint64_t& count, std::string& error) {
  // The file's version is read into `found` and dropped; with oldest == newest, only that one
  // version passes.
  uint32_t found = 0;
  return CheckSnapshotBytes(file, kind, version, version, payload, count, found, error);
}

SnapshotRead CheckSnapshotBytes(std::string_view file, std::string_view kind, uint32_t oldest,
                                uint32_t newest, std::string_view& payload, uint64_t& count,
                                uint32_t& version, std::string& error) {
  try {
    // At least the tag and the 4-byte checksum must be present before anything is read.
    if (file.size() < kMagic.size() + 4 || !file.starts_with(kMagic)) {
      throw SnapshotError("not a Tovo snapshot");
    }
    // The checksum over everything but its own last 4 bytes is checked before any header field is
    // used, so a damaged length or kind is refused here.
    const std::string_view body(file.data(), file.size() - 4);
    SnapReader tail(file.substr(file.size() - 4));
    if (tail.U32() != Crc(body)) throw SnapshotError("checksum mismatch (damaged file)");
    SnapReader r(body.substr(kMagic.size()));
    const uint32_t cv = r.U32();
    if (cv != kContainerVersion) {
      throw SnapshotError(fmt::format("unsupported snapshot format version {}", cv));
    }
    const std::string k = r.Str();
    if (k != kind) throw SnapshotError(fmt::format("holds '{}', expected '{}'", k, kind));
    const uint32_t v = r.U32();
    // E.g. a reader of versions 2 to 3 that finds version 5 reports "ls.ProgramSchedule version 5
    // not supported (expected 2 to 3)".
    if (v < oldest || v > newest) {
      throw SnapshotError(
          oldest == newest ? fmt::format("{} version {} not supported (expected {})", k, v, newest)
                           : fmt::format("{} version {} not supported (expected {} to {})", k, v,
                                         oldest, newest));
    }
    version = v;
    count = r.U64();
    // Count(1) reads the payload length and refuses one longer than the bytes left. The payload is
    // then taken as the last n bytes of body, and the header must end exactly where the payload
    // starts. For kind "ls.ProgramSchedule" the header must be 54 bytes; a stored length 10 too
    // short makes it 64, which is refused.
    const size_t n = r.Count(1);
    const size_t header = body.size() - n;
    payload = body.substr(header);
    if (header != kMagic.size() + 4 + 4 + k.size() + 4 + 8 + 8) {
      throw SnapshotError("payload length does not match the file");
    }
  } catch (const SnapshotError& e) {
    error = e.what();
    return SnapshotRead::kBad;
  }
  return SnapshotRead::kOk;
}

}  // namespace base
