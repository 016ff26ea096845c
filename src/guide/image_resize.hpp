// Images for the channel icons: 8-bit pixels as decoded, resized to an exact
// size with a numbered filter and an optional reducing gap (a whole-factor
// box reduction before the filter), decoded from and written to files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guide {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;             // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> pixels;  // rows top to bottom, channels interleaved

  bool operator==(const Image&) const = default;
};

// The filter numbers of the `SDImResample` setting.
enum ResampleFilter : int {
  kNearest = 0,
  kLanczos = 1,   // a = 3
  kBilinear = 2,  // triangle
  kBicubic = 3,   // a = -0.5
  kBox = 4,
  kHamming = 5,
};

// Resizes `src` to exactly `width` x `height` (the aspect ratio is not kept).
// With `reducing_gap` (1 or more) the image is first reduced by whole factors
// with box averaging, leaving at least that many times the target size, and
// the rest is done by the filter; nearest neighbour ignores it. Images with
// alpha are filtered with premultiplied colours. Throws
// std::invalid_argument for an unknown filter, a size below 1, a gap below 1
// or an empty image.
Image ResizeImage(const Image& src, int width, int height, int filter,
                  std::optional<double> reducing_gap = std::nullopt);

// Box average over blocks of `fx` x `fy` pixels; the blocks at the right and
// bottom edges average the pixels they have. Output size: ceil(w/fx) x ceil(h/fy).
Image ReduceImage(const Image& src, int fx, int fy);

// --- image files (stb) ---

// Version text of the image code, logged when a channel-list build starts.
std::string ImageLibraryVersion();

// Decodes a PNG, JPEG or GIF (first frame) held in memory; nothing when the
// bytes are not such an image or it is larger than the limits below.
std::optional<Image> DecodeImage(std::string_view bytes);
inline constexpr int kMaxImageSide = 8192;
inline constexpr int64_t kMaxImagePixels = 4 * 1024 * 1024;  // logos are far smaller

// The image as PNG file contents; throws std::runtime_error on failure.
std::string EncodePng(const Image& image);

}  // namespace guide
