// Whole-buffer gzip through libdeflate, streamed gzip through zlib.
#include "base/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace base {

struct GzipCompressor::Impl {
  libdeflate_compressor* c = nullptr;
};

// libdeflate takes levels 0 to 12; a level it rejects yields no compressor and throws here.
GzipCompressor::GzipCompressor(int level) : impl_(std::make_unique<Impl>()) {
  impl_->c = libdeflate_alloc_compressor(level);
  if (!impl_->c) throw std::runtime_error("gzip: cannot set up the compressor");
}

GzipCompressor::~GzipCompressor() {
  libdeflate_free_compressor(impl_->c);
}

void GzipCompressor::Compress(std::string_view data, std::string& out) {
  // Sizes `out` to the worst case libdeflate gives for this input, then shrinks it to the real
  // length. A result of 0 means nothing was written and is thrown as a failure.
  const size_t bound = libdeflate_gzip_compress_bound(impl_->c, data.size());
  out.resize(bound);
  const size_t n =
      libdeflate_gzip_compress(impl_->c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) throw std::runtime_error("gzip: compression failed");
  out.resize(n);
}

bool GzipCompressor::CompressTo(std::string_view data,
                                const std::function<bool(std::string_view)>& out) {
  const size_t bound = libdeflate_gzip_compress_bound(impl_->c, data.size());
  // Not zeroed: the pages past the stream are never written, so never used.
  const auto room = std::make_unique_for_overwrite<char[]>(bound);
  const size_t n = libdeflate_gzip_compress(impl_->c, data.data(), data.size(), room.get(), bound);
  // `out` is called only after a successful compression, and its own false passes straight
  // through.
  return n != 0 && out(std::string_view(room.get(), n));
}

std::string GzipCompress(std::string_view data, int level) {
  // Each call sets up a new compressor; callers with many buffers keep a GzipCompressor instead.
  GzipCompressor c(level);
  std::string out;
  c.Compress(data, out);
  return out;
}

bool GzipCompressTo(std::string_view data, int level,
                    const std::function<bool(std::string_view)>& out) {
  return GzipCompressor(level).CompressTo(data, out);
}

std::string GunzipDecompress(std::string_view gz) {
  z_stream zs{};
  // 15 is the largest window, and the added 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::runtime_error("gunzip: init failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzip: damaged stream");
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // All input used, inflate still had room, and no stream end: the data stopped before the gzip
    // trailer, as with a truncated file.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzip: stream is cut short");
    }
  }
  inflateEnd(&zs);
  return out;
}

struct GzipStream::Impl {
  z_stream zs{};
};

GzipStream::GzipStream(int level, int window_bits) : impl_(std::make_unique<Impl>()) {
  // 16 added to the window bits asks zlib for a gzip container.
  if (deflateInit2(&impl_->zs, level, Z_DEFLATED, window_bits + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: cannot set up the stream");
  }
}

GzipStream::~GzipStream() {
  deflateEnd(&impl_->zs);
}

// Feeds all of `data` through deflate, draining 16 KiB at a time into the result.
std::string GzipStream::Push(std::string_view data, bool finish) {
  if (finished_) throw std::logic_error("gzip: stream already finished");
  z_stream& zs = impl_->zs;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: stream error");
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Without finish, the loop stops once input is used up and a drain left room; zlib may still
    // hold bytes back for later pushes. With finish, it runs to Z_STREAM_END, and any later Push
    // throws.
    if (finish ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  if (finish) finished_ = true;
  return out;
}

}  // namespace base
