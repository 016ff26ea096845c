// Snapshot file container: header, payload and checksum.
//
//   "TOVOSNAP"            8 bytes, format tag
//   u32 container version
//   str kind              e.g. "ls.ProgramSchedule" (u32 length + bytes)
//   u32 kind version
//   u64 item count
//   u64 payload length, payload
//   u32 CRC-32 of everything before it
#include "host/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ut {

namespace fs = std::filesystem;

namespace {
// These fixed bytes open every snapshot and are compared raw, with no length prefix.
constexpr std::string_view kMagic = "TOVOSNAP";
constexpr uint32_t kContainerVersion = 1;

// This computes a standard zlib CRC-32, seeded by the empty-input call, over data of any length.
uint32_t Crc(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!data.empty()) {
    // Chunks of 2^30 bytes fit in zlib's uInt length, so files larger than 4 GiB are still summed
    // in full.
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}
// Reads a whole file in one go; false with errno set on failure.
bool ReadWhole(const fs::path& path, std::string& out) {
  // If open fails, errno is left as open set it, so the caller can tell ENOENT from other
  // failures.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved across close so the caller sees the fstat error.
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  // The buffer is sized from fstat, and the loop below fills it until that size is reached or read
  // returns 0 or an error.
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // If the file shrank after fstat, the buffer is trimmed to the bytes actually read; a short file
  // then fails the checksum.
  out.resize(done);
  ::close(fd);
  return true;
}

}  // namespace

fs::path SnapshotPath(const fs::path& dir, std::string_view name) {
  // Snapshot files take the name plus ".pkl" inside the given directory.
  return dir / (std::string(name) + ".pkl");
}

void WriteSnapshotFile(const fs::path& path, std::string_view kind, uint32_t version,
                       uint64_t count, std::string_view payload) {
  std::string file;
  file.reserve(payload.size() + 64);
  file.append(kMagic);
  SnapWriter w(file);
  w.U32(kContainerVersion);
  w.Str(kind);
  w.U32(version);
  w.U64(count);
  w.U64(payload.size());
  file.append(payload);
  // The CRC covers the magic, the header and the payload, and it is appended last, so it matches
  // the reader's 4-byte tail.
  w.U32(Crc(file));
  std::string error;
  // A failed write is thrown as runtime_error holding the writer's text.
  if (!WriteFileAtomic(path, file, &error)) {
    throw std::runtime_error(fmt::format("cannot save snapshot: {}", error));
  }
}

SnapshotRead ReadSnapshotFile(const fs::path& path, std::string_view kind, uint32_t version,
                              std::string& file, std::string_view& payload, uint64_t& count,
                              std::string& error) {
  if (!ReadWhole(path, file)) {
    // A missing file gets its own result, separate from a damaged one, so the caller can start
    // without a snapshot.
    if (errno == ENOENT) return SnapshotRead::kMissing;
    error = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
    return SnapshotRead::kBad;
  }
  try {
    // The smallest acceptable file is the magic plus the 4-byte CRC.
    if (file.size() < kMagic.size() + 4 || file.compare(0, kMagic.size(), kMagic) != 0) {
      throw SnapshotError("not a Tovo snapshot");
    }
    const std::string_view body(file.data(), file.size() - 4);
    SnapReader tail(std::string_view(file).substr(file.size() - 4));
    // The checksum is checked before any field is parsed, so lengths from a damaged file are never
    // trusted.
    if (tail.U32() != Crc(body)) throw SnapshotError("checksum mismatch (damaged file)");
    SnapReader r(body.substr(kMagic.size()));
    const uint32_t cv = r.U32();
    if (cv != kContainerVersion) {
      throw SnapshotError(fmt::format("unsupported snapshot format version {}", cv));
    }
    const std::string k = r.Str();
    if (k != kind) throw SnapshotError(fmt::format("holds '{}', expected '{}'", k, kind));
    const uint32_t v = r.U32();
    if (v != version) {
      throw SnapshotError(fmt::format("{} version {} not supported (expected {})", k, v, version));
    }
    count = r.U64();
    const size_t n = r.Count(1);
    // The payload is taken as the last n bytes of the body, and whatever comes before it is the
    // header.
    const size_t header = body.size() - n;
    payload = body.substr(header);
    // The header must be exactly magic 8 + container version 4 + kind length 4 + kind bytes + kind
    // version 4 + count 8 + payload length 8; for the 18-byte kind "ls.ProgramSchedule" that is 54
    // bytes, so a stored length that disagrees with the file is rejected.
    if (header != kMagic.size() + 4 + 4 + k.size() + 4 + 8 + 8) {
      throw SnapshotError("payload length does not match the file");
    }
  } catch (const SnapshotError& e) {
    // Every format check above lands here as kBad with its message; no exception leaves this
    // function.
    error = e.what();
    return SnapshotRead::kBad;
  }
  return SnapshotRead::kOk;
}

}  // namespace ut
