// base: the bottom layer, the utilities and I/O blocks every part of Tovo uses
// (time texts, JSON writer, gzip, logging, HTTP types and server, static
// files, snapshot files, the settings store and its value readers).
//
// Small shared helpers: local-time text, duration texts, program paths,
// version numbers, memory estimates and the web-server self test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

struct LocalTime {
  std::string text;
  int offset_minutes = 0;
};

// The only way a UTC instant becomes local text. The offset in force now
// (not at `at`) is applied; it is returned in whole minutes east of UTC.
LocalTime LocalTimeStr(TimePoint at, bool show_seconds = false, bool show_date = true,
                       bool show_time_zone = true, bool show_weekday = true);

// Equal texts apart from ASCII letter case (header names and the like).
bool EqualsNoCase(std::string_view a, std::string_view b);

// "True" or "False", as log lines and texts for the operator show a flag.
inline const char* BoolText(bool b) {
  return b ? "True" : "False";
}

// "1:02:03", "0:05:12.345678", "1 day, 1:02:03.000005", "2 days, 0:00:05".
std::string DurationStr(std::chrono::microseconds d);
// "12:34s": minutes and seconds of the part of `d` within its last day.
std::string MinSecStr(std::chrono::microseconds d);

// Every digit counts; the point sits behind the digits before the first ".".
double VersionStringToFloat(std::string_view text);

// The folder where the program's own files live (settings, log, snapshots,
// icons, status files): the folder named by the environment variable
// TOVO_DATA_DIR when it is set (relative to the folder the program was started
// from), else the folder holding the running program (links resolved).
const std::filesystem::path& ProgramDir();
// The folder holding the running program and the pages it serves; the same
// folder as ProgramDir() unless TOVO_DATA_DIR names another.
const std::filesystem::path& PagesDir();
// `name` in the program folder.
std::filesystem::path TovoPath(std::string_view name);

// HEAD http://<host:port>/ with a 0.5 s connect and a 2 s read limit.
// 0: any HTTP answer; -1: a time limit ran out; -2: any other failure.
int TestWebServer(const std::string& address);

// Time stamp text "%Y-%m-%dT%H:%M:%S.000Z" of a UTC instant.
std::string IsoZulu(TimePoint t);
// Seconds since the epoch of a file's modification time (UTC); nullopt-like -1 when missing.
bool FileTimeUtc(const std::filesystem::path& p, TimePoint& out);

// How WriteFileAtomic puts a file in place.
struct AtomicWrite {
  int mode = 0644;  // of the new file
  // Runs after the new text is safely on disk and before it replaces the old
  // file (the settings save rotates its backups here).
  std::function<void()> before_replace;
  // Also flushes the folder, so the rename itself survives a power cut.
  bool sync_folder = false;
};

// An open file that is only read, by offset (never by the file position),
// so that many threads can read it at once. Closed when it goes.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  // Takes `fd`, a file of `size` bytes.
  ReadOnlyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Gives up the descriptor, which the caller then closes.
  int Release() { return std::exchange(fd_, -1); }
  // Hands the whole file to `each` in pieces of at most `piece` bytes, until
  // it returns false; false when a read failed (errno set) or `each` stopped.
  bool ReadEach(size_t piece, const std::function<bool(std::string_view)>& each) const;
  // Hands the whole file, mapped into memory, to `use` and unmaps it after;
  // false (errno set) when it cannot be mapped.
  bool WithMapped(const std::function<void(std::string_view)>& use) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A file of the program's own in `dir` that no other program sees: made and
// removed from the folder at once, so its space is given back when the last
// descriptor closes, also after a crash. -1 (errno set) when it cannot be made.
int AnonymousFile(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`; false (errno set) on failure.
bool WriteAll(int fd, std::string_view bytes);

// A file written whole in pieces: they go to a temporary file in the same
// folder, which Commit flushes and renames over the old file. A writer that
// is not committed (or fails) removes its temporary file; the old file is
// left as it was.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path, AtomicWrite how = {});
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Appends bytes; false once anything failed.
  bool Append(std::string_view bytes);
  // Overwrites bytes already written, at `offset` from the start.
  bool WriteAt(uint64_t offset, std::string_view bytes);
  // Flushes, renames over the old file; false (and `error`) on failure.
  bool Commit(std::string* error = nullptr);
  // What failed first, or empty.
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what);

  std::filesystem::path path_, tmp_;
  AtomicWrite how_;
  int fd_ = -1;
  std::string error_;
};

// Writes a file whole: the pieces go one after another to a temporary file
// in the same folder, which is flushed and then renamed over the old one.
// Returns false (and sets `error`) on failure; the old file is left as it was.
bool WriteFileAtomic(const std::filesystem::path& path,
                     std::initializer_list<std::string_view> parts, std::string* error,
                     const AtomicWrite& how);
inline bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                            std::string* error = nullptr, int mode = 0644) {
  return WriteFileAtomic(path, {data}, error, AtomicWrite{mode, nullptr, false});
}
inline bool WriteFileAtomic(const std::filesystem::path& path,
                            std::initializer_list<std::string_view> parts,
                            std::string* error = nullptr, int mode = 0644) {
  return WriteFileAtomic(path, parts, error, AtomicWrite{mode, nullptr, false});
}
bool ReadFile(const std::filesystem::path& path, std::string& out);

}  // namespace base

#include <nlohmann/json_fwd.hpp>

namespace base {
// Estimated bytes held by a JSON tree (the node itself and everything inside).
size_t JsonByteSize(const nlohmann::ordered_json& value);
}  // namespace base
