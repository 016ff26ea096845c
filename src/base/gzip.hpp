// gzip for the recorder answers and the pages: a whole buffer at once
// (libdeflate) and a stream with a chosen window size (zlib) for answers
// that are sent in HTTP chunks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// One gzip stream holding `data`, compressed whole in memory.
// `level` 0..12 (libdeflate levels; 9 is what the recorders get).
std::string GzipCompress(std::string_view data, int level = 9);

// GzipCompressor::CompressTo with a compressor of `level`, for one large buffer.
bool GzipCompressTo(std::string_view data, int level,
                    const std::function<bool(std::string_view)>& out);

// The inverse of both compressors; throws std::runtime_error on a damaged
// stream. Used by tests and by readers of compressed snapshots.
std::string GunzipDecompress(std::string_view gz);

// A reusable whole-buffer compressor; keeping one saves setting up the
// match finder for every buffer. Not shared between threads.
class GzipCompressor {
 public:
  explicit GzipCompressor(int level = 9);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;
  // Replaces `out` with the gzip stream of `data`.
  void Compress(std::string_view data, std::string& out);
  // Hands the gzip stream of `data` to `out` in one piece, touching only the
  // stream's own size of memory; false when compression or `out` failed.
  bool CompressTo(std::string_view data, const std::function<bool(std::string_view)>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One gzip stream fed piece by piece. Each call returns the compressed bytes
// the compressor gave for that piece (possibly none); the call with
// `finish` set ends the stream and returns everything that is left.
class GzipStream {
 public:
  // `window_bits` 9..15: the window is 2^bits bytes (11 gives 2048).
  explicit GzipStream(int level = 6, int window_bits = 11);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::string Push(std::string_view data, bool finish = false);
  bool finished() const { return finished_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool finished_ = false;
};

}  // namespace base
