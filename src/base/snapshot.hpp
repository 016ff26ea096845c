// Snapshots: whole objects saved beside the program between runs
// ("<name>.pkl"). A snapshot file carries a format tag, the kind of object and
// its version, the item count and a checksum; a file that fails any check is
// reported and skipped. Each kind of object supplies its encoding through a
// SnapshotCodec specialisation.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/util.hpp"

namespace base {

// A snapshot that cannot be read back: damaged, cut short, foreign.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends little-endian values to a byte string. With a sink, the string is
// a buffer that goes to the sink whenever it holds `chunk` bytes, and at
// Flush.
class SnapWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit SnapWriter(std::string& out) : out_(out) {}
  SnapWriter(std::string& buffer, Sink sink, size_t chunk = size_t{1} << 20)
      : out_(buffer), sink_(std::move(sink)), chunk_(chunk) {
    out_.reserve(chunk_ + 64);
  }
  // Hands what the buffer holds to the sink.
  void Flush() {
    if (sink_ && !out_.empty()) {
      sink_(out_);
      out_.clear();
    }
  }
  void U8(uint8_t v) {
    out_ += static_cast<char>(v);
    Check();
  }
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void U64(uint64_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  void F64(double v) { Raw(&v, sizeof v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s.data(), s.size());
    Check();
  }
  void OptStr(const std::optional<std::string>& s) {
    Bool(s.has_value());
    if (s) Str(*s);
  }

 private:
  void Raw(const void* p, size_t n) {
    static_assert(std::endian::native == std::endian::little, "snapshots are little-endian");
    out_.append(static_cast<const char*>(p), n);
    Check();
  }
  void Check() {
    if (sink_ && out_.size() >= chunk_) Flush();
  }
  std::string& out_;
  Sink sink_;
  size_t chunk_ = 0;
};

// Reads what SnapWriter wrote; every read is checked against the end and
// throws SnapshotError when the data runs out.
class SnapReader {
 public:
  explicit SnapReader(std::string_view in) : in_(in) {}
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint32_t U32() { return Raw<uint32_t>(); }
  uint64_t U64() { return Raw<uint64_t>(); }
  int64_t I64() { return Raw<int64_t>(); }
  double F64() { return Raw<double>(); }
  bool Bool() {
    const uint8_t b = U8();
    if (b > 1) throw SnapshotError("bad boolean");
    return b == 1;
  }
  std::string Str() { return std::string(StrView()); }
  // A text without copying it; valid while the read data lives.
  std::string_view StrView() {
    const uint32_t n = U32();
    Need(n);
    const std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<std::string> OptStr() {
    if (!Bool()) return std::nullopt;
    return Str();
  }
  // A count of items that each take at least `min_bytes`; refuses counts
  // that the remaining data cannot hold, so a damaged count never reserves
  // gigabytes.
  size_t Count(size_t min_bytes = 1) {
    const uint64_t n = U64();
    if (min_bytes == 0) min_bytes = 1;
    if (n > (in_.size() - pos_) / min_bytes) throw SnapshotError("item count beyond the data");
    return static_cast<size_t>(n);
  }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  void Need(size_t n) const {
    if (in_.size() - pos_ < n) throw SnapshotError("data cut short");
  }
  template <class T>
  T Raw() {
    Need(sizeof(T));
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

// Specialise for each object kind that is saved:
//   static constexpr std::string_view kKind;   // e.g. "ls.ProgramSchedule"
//   static constexpr uint32_t kVersion;
//   static size_t Count(const T&);
//   static void Encode(const T&, SnapWriter&);
//   static T Decode(SnapReader&);               // throws SnapshotError
// A kind that still reads files of its earlier versions also has
//   static constexpr uint32_t kOldestVersion;
//   static T Decode(SnapReader&, uint32_t version);
template <class T>
struct SnapshotCodec;

// The oldest version of its kind a codec reads.
template <class Codec>
constexpr uint32_t OldestSnapshotVersion() {
  if constexpr (requires { Codec::kOldestVersion; }) {
    return Codec::kOldestVersion;
  } else {
    return Codec::kVersion;
  }
}

// The file of a snapshot: `dir`/<name>.pkl
std::filesystem::path SnapshotPath(const std::filesystem::path& dir, std::string_view name);

// The container around a payload: what goes before it, and the checksum
// that follows it.
std::string SnapshotHead(std::string_view kind, uint32_t version, uint64_t count,
                         size_t payload_size);
std::string SnapshotTail(std::string_view head, std::string_view payload);

// Writes a snapshot file whole (temporary file + rename). Throws
// std::runtime_error when it cannot be written.
void WriteSnapshotFile(const std::filesystem::path& path, std::string_view kind, uint32_t version,
                       uint64_t count, std::string_view payload);

// Writes a snapshot file as its payload is made, in pieces (a schedule's
// payload runs to tens of MB, which are then never held whole): the head
// goes first with the payload length left open, the checksum last, and the
// file replaces the old one only when Commit succeeds.
class SnapshotFileWriter {
 public:
  SnapshotFileWriter(const std::filesystem::path& path, std::string_view kind, uint32_t version,
                     uint64_t count);
  void Append(std::string_view payload_piece);
  // Throws std::runtime_error when the file cannot be written.
  void Commit();

 private:
  AtomicFileWriter file_;
  std::string kind_;
  uint32_t version_;
  uint64_t count_;
  uint32_t crc_ = 0;  // of the payload so far
  uint64_t size_ = 0;
};

// The bytes of a file read whole. Snapshots run to tens of MB, so the file
// is mapped rather than copied where it can be; it is only ever replaced by
// a rename, never rewritten in place, so the mapped bytes stay as read.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();
  // False with errno set when the file cannot be opened or read.
  bool Read(const std::filesystem::path& path);
  std::string_view view() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;
  std::unique_ptr<char[]> heap_;
};

enum class SnapshotRead { kOk, kMissing, kBad };
// Checks the bytes of a snapshot file: on kOk `payload` (a view into `file`)
// and `count` hold its contents, on kBad `error` says what is wrong.
SnapshotRead CheckSnapshotBytes(std::string_view file, std::string_view kind, uint32_t version,
                                std::string_view& payload, uint64_t& count, std::string& error);
// The same for a reader of the versions `oldest` to `newest`; on kOk
// `version` holds the file's.
SnapshotRead CheckSnapshotBytes(std::string_view file, std::string_view kind, uint32_t oldest,
                                uint32_t newest, std::string_view& payload, uint64_t& count,
                                uint32_t& version, std::string& error);
// Reads and checks a snapshot file of the versions `oldest` to `newest` into
// `file`; on kOk `payload` (a view into `file`), `count` and `version` hold
// its contents, on kBad `error` says what is wrong.
SnapshotRead ReadSnapshotFile(const std::filesystem::path& path, std::string_view kind,
                              uint32_t oldest, uint32_t newest, FileBytes& file,
                              std::string_view& payload, uint64_t& count, uint32_t& version,
                              std::string& error);

// Saves `obj` as the snapshot `name` in `dir`. An object without items is
// not written (an earlier file stays). Returns whether a file was written.
template <class T>
bool SaveSnapshot(const T& obj, std::string_view name,
                  const std::filesystem::path& dir = ProgramDir()) {
  using Codec = SnapshotCodec<T>;
  const size_t count = Codec::Count(obj);
  if (count == 0) {
    spdlog::info("  {} - Nothing to Save.", name);
    return false;
  }
  spdlog::info("  Saving {} to disk ({} items)", name, count);
  SnapshotFileWriter file(SnapshotPath(dir, name), Codec::kKind, Codec::kVersion, count);
  std::string buffer;
  SnapWriter w(buffer, [&](std::string_view piece) { file.Append(piece); });
  Codec::Encode(obj, w);
  w.Flush();
  file.Commit();
  return true;
}

// Decodes the payload of the snapshot `name` that holds `count` items in
// the encoding of `version`; nothing when it cannot be trusted (logged).
template <class T>
std::optional<T> DecodeSnapshot(std::string_view name, std::string_view payload, uint64_t count,
                                uint32_t version = SnapshotCodec<T>::kVersion) {
  using Codec = SnapshotCodec<T>;
  try {
    SnapReader r(payload);
    T obj = [&] {
      if constexpr (requires { Codec::Decode(r, version); }) {
        return Codec::Decode(r, version);
      } else {
        return Codec::Decode(r);
      }
    }();
    if (!r.AtEnd()) throw SnapshotError("unexpected data after the object");
    if (Codec::Count(obj) != count) throw SnapshotError("item count does not match");
    spdlog::info("  {} Loaded from disk ({} items)", name, count);
    return obj;
  } catch (const std::exception& e) {
    spdlog::warn("  {} Exception. Err={}", name, e.what());
    return std::nullopt;
  }
}

// Loads the snapshot `name` from `dir`; nothing when it is missing or
// cannot be trusted (both are logged).
template <class T>
std::optional<T> LoadSnapshot(std::string_view name,
                              const std::filesystem::path& dir = ProgramDir()) {
  using Codec = SnapshotCodec<T>;
  const auto path = SnapshotPath(dir, name);
  FileBytes file;
  std::string error;
  std::string_view payload;
  uint64_t count = 0;
  uint32_t version = 0;
  switch (ReadSnapshotFile(path, Codec::kKind, OldestSnapshotVersion<Codec>(), Codec::kVersion,
                           file, payload, count, version, error)) {
    case SnapshotRead::kMissing:
      spdlog::info("  {} file not found. Nothing loaded.", path.string());
      return std::nullopt;
    case SnapshotRead::kBad:
      spdlog::warn("  {} Exception. Err={}", name, error);
      return std::nullopt;
    case SnapshotRead::kOk:
      break;
  }
  return DecodeSnapshot<T>(name, payload, count, version);
}

}  // namespace base
