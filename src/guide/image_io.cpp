// Image files for the channel icons, by stb_image and stb_image_write. The
// decoder is built for the formats station logos come in (PNG, JPEG, GIF)
// and no others, reads from memory only, and refuses oversized images
// before it allocates their pixels.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "guide/image_resize.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
// stb refuses any larger side before it allocates; the static_assert below keeps this equal to
// kMaxImageSide.
#define STBI_MAX_DIMENSIONS 8192
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace guide {

static_assert(STBI_MAX_DIMENSIONS == kMaxImageSide);

std::string ImageLibraryVersion() {
  return "stb_image 2.27, stb_image_write 1.16";
}

// stb takes the length as an int, so longer input is refused up front. The header is read first,
// so the pixel count is checked against kMaxImagePixels before any pixels are allocated. Asking
// for 0 channels keeps the file's own count, which becomes Image::channels; the stb buffer is
// copied and then freed.
std::optional<Image> DecodeImage(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return std::nullopt;
  if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide ||
      static_cast<int64_t>(w) * h > kMaxImagePixels) {
    return std::nullopt;
  }
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 0);
  if (!px) return std::nullopt;
  Image img{w, h, comp, {}};
  img.pixels.assign(px, px + static_cast<size_t>(w) * h * comp);
  stbi_image_free(px);
  return img;
}

// The PNG bytes are appended to `out` through the write callback, with a row stride of width times
// channels and no padding.
std::string EncodePng(const Image& image) {
  if (image.width < 1 || image.height < 1 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
    throw std::runtime_error("cannot write an empty or malformed image as PNG");
  }
  std::string out;
  auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &out, image.width, image.height, image.channels,
                              image.pixels.data(), image.width * image.channels)) {
    throw std::runtime_error("PNG encoding failed");
  }
  return out;
}

}  // namespace guide
