// Resizing with the six numbered filters: a separable convolution (one
// horizontal pass, one vertical pass) whose weights come from the filter
// kernels below, evaluated at each output pixel's centre and widened by the
// scale when shrinking; plus nearest neighbour and the box reduction that
// the reducing gap asks for. Work is done on float pixels; images with alpha
// are premultiplied while filtered, so transparent pixels lend no colour.
#include "guide/image_resize.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace guide {

namespace {

// ---- the kernels, side by side ----

double BoxKernel(double x) {
  // It is half-open, so a sample exactly on a cell edge falls in one cell only.
  return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
}

double TriangleKernel(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// A sinc windowed by a Hamming curve and cut off at |x| = 1.
double HammingKernel(double x) {
  x = std::fabs(x);
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x *= std::numbers::pi;
  return std::sin(x) / x * (0.54 + 0.46 * std::cos(x));
}

// The cubic convolution kernel with a = -0.5: it is 1 at 0, 0 at whole offsets, and slightly
// negative between 1 and 2.
double BicubicKernel(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// A sinc windowed by sinc(x/3), with three lobes on each side.
double LanczosKernel(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  return Sinc(x) * Sinc(x / 3.0);
}

struct Kernel {
  double (*fn)(double);
  double support;  // half-width at scale 1
};

// kNearest has no kernel; ResizeImage handles it before calling this.
Kernel KernelFor(int filter) {
  switch (filter) {
    case kLanczos:
      return {LanczosKernel, 3.0};
    case kBilinear:
      return {TriangleKernel, 1.0};
    case kBicubic:
      return {BicubicKernel, 2.0};
    case kBox:
      return {BoxKernel, 0.5};
    case kHamming:
      return {HammingKernel, 1.0};
    default:
      throw std::invalid_argument("unknown resampling filter " + std::to_string(filter));
  }
}

// ---- float pixels ----

struct FloatImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> px;
  float& at(int x, int y, int c) { return px[(static_cast<size_t>(y) * width + x) * channels + c]; }
  float at(int x, int y, int c) const {
    return px[(static_cast<size_t>(y) * width + x) * channels + c];
  }
};

bool HasAlpha(int channels) {
  return channels == 2 || channels == 4;
}

// Colour is scaled by alpha/255, so red 200 at alpha 128 becomes about 100.4, and a transparent
// pixel adds no colour to its neighbours.
FloatImage ToFloat(const Image& src, bool premultiply) {
  FloatImage out{src.width, src.height, src.channels, {}};
  out.px.assign(src.pixels.begin(), src.pixels.end());
  if (premultiply && HasAlpha(src.channels)) {
    const int n = src.channels;
    for (size_t i = 0; i < out.px.size(); i += n) {
      const float a = out.px[i + n - 1] / 255.0f;
      for (int c = 0; c < n - 1; ++c) out.px[i + c] *= a;
    }
  }
  return out;
}

// Rounds half up and then clamps, because filter overshoot can leave the byte range: 254.6 gives
// 255, -3.2 gives 0 and 300 gives 255.
uint8_t Clip8(double v) {
  v = std::floor(v + 0.5);
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Divides by the filtered alpha, so 100.4 at alpha 128 returns to about 200; where alpha rounds to
// 0, the colour is 0.
Image ToBytes(const FloatImage& src, bool premultiplied) {
  Image out{src.width, src.height, src.channels, {}};
  out.pixels.resize(src.px.size());
  const int n = src.channels;
  const bool unpremultiply = premultiplied && HasAlpha(n);
  for (size_t i = 0; i < src.px.size(); i += n) {
    if (!unpremultiply) {
      for (int c = 0; c < n; ++c) out.pixels[i + c] = Clip8(src.px[i + c]);
      continue;
    }
    const double a = std::clamp<double>(src.px[i + n - 1], 0.0, 255.0);
    const uint8_t a8 = Clip8(a);
    out.pixels[i + n - 1] = a8;
    for (int c = 0; c < n - 1; ++c) {
      out.pixels[i + c] = a8 == 0 ? 0 : Clip8(src.px[i + c] * 255.0 / a);
    }
  }
  return out;
}

// ---- the convolution ----

// Weights of every output pixel along one axis, for the source span
// [in0, in1) of an axis `in_size` long mapped onto `out_size` pixels.
struct AxisWeights {
  std::vector<int> first;  // first source pixel of each output pixel
  std::vector<int> count;  // number of source pixels
  std::vector<double> w;   // `stride` weights per output pixel
  int stride = 0;
};

// Shrinking widens the kernel by the scale, while enlarging keeps it at source size. Example, 288
// to 72 bicubic: scale 4, support 8, stride 17; output 0 has centre 2.0, xmin max(int(-5.5), 0) =
// 0 and n = 10. The weights are normalised to sum 1, so clipping at an edge keeps brightness.
AxisWeights Weights(double in0, double in1, int in_size, int out_size, const Kernel& k) {
  const double scale = (in1 - in0) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = k.support * filterscale;
  AxisWeights aw;
  aw.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  aw.first.resize(out_size);
  aw.count.resize(out_size);
  aw.w.assign(static_cast<size_t>(out_size) * aw.stride, 0.0);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    const int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    int n = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    n = std::clamp(n, 0, aw.stride);
    double* w = &aw.w[static_cast<size_t>(xx) * aw.stride];
    double total = 0.0;
    for (int x = 0; x < n; ++x) {
      w[x] = k.fn((x + xmin - center + 0.5) * ss);
      total += w[x];
    }
    if (total != 0.0) {
      for (int x = 0; x < n; ++x) w[x] /= total;
    }
    aw.first[xx] = xmin;
    aw.count[xx] = n;
  }
  return aw;
}

// Each output column is the weighted sum of count[xx] source columns starting at first[xx], for
// every row and channel; Vertical does the same for rows.
FloatImage Horizontal(const FloatImage& in, int out_w, const AxisWeights& aw) {
  FloatImage out{out_w, in.height, in.channels, {}};
  out.px.assign(static_cast<size_t>(out_w) * in.height * in.channels, 0.0f);
  for (int y = 0; y < in.height; ++y) {
    for (int xx = 0; xx < out_w; ++xx) {
      const double* w = &aw.w[static_cast<size_t>(xx) * aw.stride];
      for (int c = 0; c < in.channels; ++c) {
        double sum = 0.0;
        for (int i = 0; i < aw.count[xx]; ++i) sum += w[i] * in.at(aw.first[xx] + i, y, c);
        out.at(xx, y, c) = static_cast<float>(sum);
      }
    }
  }
  return out;
}

FloatImage Vertical(const FloatImage& in, int out_h, const AxisWeights& aw) {
  FloatImage out{in.width, out_h, in.channels, {}};
  out.px.assign(static_cast<size_t>(in.width) * out_h * in.channels, 0.0f);
  for (int yy = 0; yy < out_h; ++yy) {
    const double* w = &aw.w[static_cast<size_t>(yy) * aw.stride];
    for (int x = 0; x < in.width; ++x) {
      for (int c = 0; c < in.channels; ++c) {
        double sum = 0.0;
        for (int i = 0; i < aw.count[yy]; ++i) sum += w[i] * in.at(x, aw.first[yy] + i, c);
        out.at(x, yy, c) = static_cast<float>(sum);
      }
    }
  }
  return out;
}

// The source span of each axis: [x0, x1) x [y0, y1), in source pixels.
struct Box {
  double x0, y0, x1, y1;
};

// A pass runs only when its axis changes size or the box is not the whole axis; the vertical pass
// then works on the already narrowed image.
FloatImage Convolve(FloatImage cur, int width, int height, const Box& box, const Kernel& k) {
  const int in_w = cur.width, in_h = cur.height;
  const bool need_h = width != in_w || box.x0 != 0.0 || box.x1 != in_w;
  const bool need_v = height != in_h || box.y0 != 0.0 || box.y1 != in_h;
  if (need_h) cur = Horizontal(cur, width, Weights(box.x0, box.x1, in_w, width, k));
  if (need_v) cur = Vertical(cur, height, Weights(box.y0, box.y1, in_h, height, k));
  return cur;
}

// The output size is rounded up: width 10 with fx 3 gives 4 columns, and n counts only the pixels
// inside each block, so the last column averages one pixel.
FloatImage ReduceFloat(const FloatImage& in, int fx, int fy) {
  const int out_w = (in.width + fx - 1) / fx;
  const int out_h = (in.height + fy - 1) / fy;
  FloatImage out{out_w, out_h, in.channels, {}};
  out.px.assign(static_cast<size_t>(out_w) * out_h * in.channels, 0.0f);
  for (int by = 0; by < out_h; ++by) {
    const int y0 = by * fy, y1 = std::min(y0 + fy, in.height);
    for (int bx = 0; bx < out_w; ++bx) {
      const int x0 = bx * fx, x1 = std::min(x0 + fx, in.width);
      const double n = static_cast<double>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < in.channels; ++c) {
        double sum = 0.0;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) sum += in.at(x, y, c);
        }
        out.at(bx, by, c) = static_cast<float>(sum / n);
      }
    }
  }
  return out;
}

// Works on bytes without premultiplying and picks the source pixel under each output centre: going
// from 4 to 2 columns picks source columns 1 and 3.
Image Nearest(const Image& src, int width, int height) {
  Image out{width, height, src.channels, {}};
  out.pixels.resize(static_cast<size_t>(width) * height * src.channels);
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  for (int y = 0; y < height; ++y) {
    const int yin = std::min(static_cast<int>((y + 0.5) * sy), src.height - 1);
    for (int x = 0; x < width; ++x) {
      const int xin = std::min(static_cast<int>((x + 0.5) * sx), src.width - 1);
      const uint8_t* p = &src.pixels[(static_cast<size_t>(yin) * src.width + xin) * src.channels];
      std::copy(p, p + src.channels,
                &out.pixels[(static_cast<size_t>(y) * width + x) * src.channels]);
    }
  }
  return out;
}

void CheckImage(const Image& src) {
  if (src.width < 1 || src.height < 1 || src.channels < 1 || src.channels > 4 ||
      src.pixels.size() != static_cast<size_t>(src.width) * src.height * src.channels) {
    throw std::invalid_argument("empty or malformed image");
  }
}

}  // namespace

Image ReduceImage(const Image& src, int fx, int fy) {
  CheckImage(src);
  if (fx < 1 || fy < 1) throw std::invalid_argument("reduction factor below 1");
  const bool alpha = HasAlpha(src.channels);
  return ToBytes(ReduceFloat(ToFloat(src, alpha), fx, fy), alpha);
}

Image ResizeImage(const Image& src, int width, int height, int filter,
                  std::optional<double> reducing_gap) {
  CheckImage(src);
  if (width < 1 || height < 1) {
    throw std::invalid_argument("icon size " + std::to_string(width) + "x" +
                                std::to_string(height) + " is not at least 1x1");
  }
  // Negating the test also rejects a NaN gap.
  if (reducing_gap && !(*reducing_gap >= 1.0)) {
    throw std::invalid_argument("reducing gap must be 1.0 or greater");
  }
  // kNearest is served first, and an unknown filter throws before the same-size shortcut returns
  // the source unchanged.
  if (filter == kNearest) return Nearest(src, width, height);
  const Kernel k = KernelFor(filter);
  if (width == src.width && height == src.height) return src;

  FloatImage cur = ToFloat(src, true);
  Box box{0.0, 0.0, static_cast<double>(src.width), static_cast<double>(src.height)};
  // Example: 288x216 to 72x54 with gap 2.0 gives factors floor(4 / 2) = 2, so the reduction yields
  // 144x108 and the convolution finishes at scale 2; a gap above 4 leaves factor 1. The 1e6 cap
  // keeps the int cast in range.
  if (reducing_gap) {
    // Whole factors that still leave `reducing_gap` times the target size.
    const double gx = std::floor(src.width / static_cast<double>(width) / *reducing_gap);
    const double gy = std::floor(src.height / static_cast<double>(height) / *reducing_gap);
    const int fx = std::max(1, static_cast<int>(std::min(gx, 1e6)));
    const int fy = std::max(1, static_cast<int>(std::min(gy, 1e6)));
    if (fx > 1 || fy > 1) {
      cur = ReduceFloat(cur, fx, fy);
      // The box maps the original extent, not the rounded-up width: 10 / 3 ≈ 3.33 of the 4 reduced
      // columns.
      box = {0.0, 0.0, box.x1 / fx, box.y1 / fy};
    }
  }
  return ToBytes(Convolve(std::move(cur), width, height, box, k), true);
}

}  // namespace guide
