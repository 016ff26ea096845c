// Icon resizing: the six filters, the reducing gap, alpha, and the PNG files.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "guide/image_resize.hpp"

namespace {

using guide::Image;

// Builds a row-major image with interleaved channels, setting each byte to fn(x, y, c) cut to 8
// bits. For example, with w=10 and ch=1, pixel (3,2) sits at index 23.
Image Make(int w, int h, int ch, auto fn) {
  Image img{w, h, ch, {}};
  img.pixels.resize(static_cast<size_t>(w) * h * ch);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c)
        img.pixels[(static_cast<size_t>(y) * w + x) * ch + c] = static_cast<uint8_t>(fn(x, y, c));
  return img;
}

// Reads channel c of pixel (x, y) with the same row-major, interleaved layout that Make writes.
uint8_t Px(const Image& img, int x, int y, int c) {
  return img.pixels[(static_cast<size_t>(y) * img.width + x) * img.channels + c];
}

// The six filters under test. Values outside this set, such as 6, -1 and 9, are refused in
// RefusesBadArguments.
const int kFilters[] = {guide::kNearest, guide::kLanczos, guide::kBilinear,
                        guide::kBicubic, guide::kBox,     guide::kHamming};

// A flat image must stay flat within one level under every filter. This holds only if each output
// pixel's weights sum to one, so it catches badly normalised kernels when shrinking, when
// collapsing to 1x1, and when one axis grows while the other shrinks (151x97 to 200x7).
TEST(ImageResize, EveryFilterGivesTheExactSizeAndKeepsAFlatImageFlat) {
  const Image rgb = Make(151, 97, 3, [](int, int, int c) { return 40 + 70 * c; });
  // Alpha is 128 everywhere, yet the colour channels must still come back unchanged. Any weighting
  // by alpha must therefore not darken half-transparent colour.
  const Image rgba = Make(30, 20, 4, [](int, int, int c) { return c == 3 ? 128 : 10 + 90 * c; });
  struct Size {
    int w, h;
  };
  for (int f : kFilters) {
    for (const Image* src : {&rgb, &rgba}) {
      for (Size s : {Size{72, 54}, Size{1, 1}, Size{200, 7}}) {
        for (std::optional<double> gap : {std::optional<double>(), std::optional<double>(2.0)}) {
          // Each size is tried with no gap and with a gap of 2, so both the one-step path and the
          // reduce-first path must keep the exact size and flatness.
          const Image out = guide::ResizeImage(*src, s.w, s.h, f, gap);
          SCOPED_TRACE(testing::Message() << "filter " << f << " to " << s.w << "x" << s.h
                                          << " from " << src->width << " gap " << gap.value_or(0));
          ASSERT_EQ(out.width, s.w);
          ASSERT_EQ(out.height, s.h);
          ASSERT_EQ(out.channels, src->channels);
          ASSERT_EQ(out.pixels.size(), static_cast<size_t>(s.w) * s.h * src->channels);
          for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
              for (int c = 0; c < src->channels; ++c)
                ASSERT_NEAR(Px(out, x, y, c), Px(*src, 0, 0, c), 1) << x << "," << y;
        }
      }
    }
  }
}

// Halving a 10x6 ramp with nearest picks source pixel (2x+1, 2y+1). For example, output (1,1)
// takes source (3,3), whose value is 33.
TEST(ImageResize, NearestPicksSourcePixels) {
  const Image src = Make(10, 6, 1, [](int x, int y, int) { return y * 10 + x; });
  const Image half = guide::ResizeImage(src, 5, 3, guide::kNearest);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Px(half, x, y, 0), (2 * y + 1) * 10 + 2 * x + 1);
  // The width shrinks and the height grows. Every output value must still be one of the source
  // values, because nearest never blends.
  const Image odd = guide::ResizeImage(src, 7, 11, guide::kNearest);
  std::set<int> seen(src.pixels.begin(), src.pixels.end());
  for (uint8_t v : odd.pixels) EXPECT_TRUE(seen.count(v)) << int(v);
}

// Reference values from Pillow 9.4, an independent implementation of the
// same six kernels (it rounds between its two passes, hence the tolerance).
TEST(ImageResize, KernelsMatchAReferenceResampler) {
  // A single row of six values is resized to 3, 4 and 10 pixels by every filter.
  const int row[] = {0, 100, 200, 255, 40, 90};
  const Image src = Make(6, 1, 1, [&](int x, int, int) { return row[x]; });
  struct Case {
    int filter;
    std::vector<int> to3, to4, to10;
  };
  // For box to 3 pixels, each output averages two sources: (0+100)/2 = 50, (200+255)/2 ≈ 228 and
  // (40+90)/2 = 65. Nearest to 3 picks the middle sources 1, 3 and 5.
  const Case cases[] = {
      {guide::kBox, {50, 228, 65}, {50, 200, 148, 90}, {0, 0, 100, 200, 200, 255, 255, 40, 90, 90}},
      {guide::kBilinear,
       {71, 188, 92},
       {38, 173, 177, 71},
       {0, 40, 100, 160, 211, 244, 169, 40, 70, 90}},
      {guide::kHamming,
       {56, 215, 73},
       {28, 174, 195, 76},
       {0, 28, 100, 172, 202, 253, 195, 40, 76, 90}},
      {guide::kBicubic,
       {61, 205, 83},
       {29, 182, 183, 63},
       {0, 31, 100, 163, 218, 255, 176, 40, 63, 94}},
      {guide::kLanczos,
       {58, 210, 80},
       {21, 192, 184, 54},
       {0, 26, 100, 162, 226, 255, 174, 40, 54, 102}},
      {guide::kNearest,
       {100, 255, 90},
       {0, 200, 255, 90},
       {0, 0, 100, 200, 200, 255, 255, 40, 90, 90}},
  };
  for (const Case& c : cases) {
    for (const std::vector<int>* want : {&c.to3, &c.to4, &c.to10}) {
      // The length of the expected list is the target width, so one list sets both the size asked
      // for and the values checked.
      const int w = static_cast<int>(want->size());
      const Image out = guide::ResizeImage(src, w, 1, c.filter);
      ASSERT_EQ(out.pixels.size(), want->size());
      for (int x = 0; x < w; ++x) {
        EXPECT_NEAR(out.pixels[x], (*want)[x], 1)
            << "filter " << c.filter << " to " << w << " x " << x;
      }
    }
  }

  // 403x301 RGB to the default 72x54, in one step and with a reducing gap of 2
  // (a 2x2 box reduction first): a few sample pixels.
  const Image big =
      Make(403, 301, 3, [](int x, int y, int c) { return (x * 3 + y * 5 + c * 60) % 256; });
  struct Px3 {
    int r, g, b;
  };
  struct BigCase {
    int filter;
    bool gap;
    Px3 at[4];  // (0,0) (35,20) (71,53) (10,40)
  };
  // For nearest, the gap leaves these samples unchanged. Every other filter shifts a few of them
  // by several levels, box most of all.
  const BigCase big_cases[] = {
      {guide::kNearest, false, {{16, 76, 136}, {140, 200, 4}, {130, 190, 250}, {19, 79, 139}}},
      {guide::kNearest, true, {{16, 76, 136}, {140, 200, 4}, {130, 190, 250}, {19, 79, 139}}},
      {guide::kLanczos, false, {{19, 79, 139}, {140, 195, 95}, {127, 187, 202}, {9, 81, 141}}},
      {guide::kLanczos, true, {{18, 78, 138}, {139, 195, 97}, {129, 189, 185}, {10, 81, 141}}},
      {guide::kBilinear, false, {{22, 82, 142}, {140, 200, 103}, {124, 184, 206}, {35, 81, 141}}},
      {guide::kBilinear, true, {{23, 83, 143}, {140, 200, 102}, {126, 186, 191}, {36, 81, 141}}},
      {guide::kBicubic, false, {{19, 79, 139}, {140, 200, 97}, {127, 187, 204}, {17, 81, 141}}},
      {guide::kBicubic, true, {{20, 80, 140}, {139, 199, 99}, {128, 188, 188}, {19, 81, 141}}},
      {guide::kBox, false, {{21, 81, 141}, {138, 198, 113}, {127, 187, 197}, {24, 84, 144}}},
      {guide::kBox, true, {{20, 80, 140}, {144, 204, 65}, {133, 193, 146}, {25, 78, 138}}},
      {guide::kHamming, false, {{21, 81, 141}, {140, 200, 96}, {125, 185, 205}, {26, 81, 141}}},
      {guide::kHamming, true, {{20, 80, 140}, {139, 199, 98}, {127, 187, 195}, {26, 81, 141}}},
  };
  // The sample points are the first pixel, two inner pixels and the last pixel (71,53) of the
  // 72x54 output.
  const int pts[4][2] = {{0, 0}, {35, 20}, {71, 53}, {10, 40}};
  for (const BigCase& c : big_cases) {
    const Image out = guide::ResizeImage(big, 72, 54, c.filter,
                                         c.gap ? std::optional<double>(2.0) : std::nullopt);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message()
                   << "filter " << c.filter << " gap " << c.gap << " point " << i);
      EXPECT_NEAR(Px(out, pts[i][0], pts[i][1], 0), c.at[i].r, 1);
      EXPECT_NEAR(Px(out, pts[i][0], pts[i][1], 1), c.at[i].g, 1);
      EXPECT_NEAR(Px(out, pts[i][0], pts[i][1], 2), c.at[i].b, 1);
    }
  }
}

TEST(ImageResize, ReducingGapReducesByWholeFactors) {
  // Edge blocks average the pixels they have.
  const Image row = Make(5, 1, 1, [](int x, int, int) { return x * 10; });
  // ReduceImage averages 2x1 blocks: (0+10)/2 = 5 and (20+30)/2 = 25. The lone last pixel, 40,
  // averages to itself.
  const Image reduced = guide::ReduceImage(row, 2, 1);
  EXPECT_EQ(std::vector<int>(reduced.pixels.begin(), reduced.pixels.end()),
            (std::vector<int>{5, 25, 40}));
  // A gap that leaves no whole factor changes nothing.
  const Image big =
      Make(403, 301, 3, [](int x, int y, int c) { return (x * 3 + y * 5 + c * 60) % 256; });
  // 403/300 ≈ 1.34 and 301/250 ≈ 1.20 are both below the gap of 1.5. No reduction factor applies,
  // so the result must be byte-identical to the plain resize.
  for (int f : {guide::kBilinear, guide::kLanczos}) {
    EXPECT_EQ(guide::ResizeImage(big, 300, 250, f, 1.5), guide::ResizeImage(big, 300, 250, f)) << f;
  }
}

// Each output pixel blends the transparent red half with the opaque blue half. Red must stay 0 and
// blue near full wherever the output has any alpha, which holds only if colour is weighted by
// alpha.
TEST(ImageResize, TransparentPixelsLendNoColour) {
  // Left half transparent red, right half opaque blue.
  const Image src = Make(8, 2, 4, [](int x, int, int c) {
    if (x < 4) return c == 0 ? 255 : 0;
    return c == 2 || c == 3 ? 255 : 0;
  });
  for (int f : {guide::kBilinear, guide::kBicubic, guide::kLanczos, guide::kBox, guide::kHamming}) {
    const Image out = guide::ResizeImage(src, 3, 1, f);
    for (int x = 0; x < 3; ++x) {
      // A fully transparent output pixel may carry any colour, so it is not checked.
      if (Px(out, x, 0, 3) == 0) continue;
      EXPECT_EQ(Px(out, x, 0, 0), 0) << "filter " << f << " x " << x;
      EXPECT_GE(Px(out, x, 0, 2), 250) << "filter " << f << " x " << x;
    }
  }
}

// Refused here: filters outside the set, a zero width, a gap of 0.5 and an empty source. All throw
// invalid_argument.
TEST(ImageResize, RefusesBadArguments) {
  const Image src = Make(4, 4, 3, [](int, int, int) { return 1; });
  EXPECT_THROW(guide::ResizeImage(src, 2, 2, 6), std::invalid_argument);
  EXPECT_THROW(guide::ResizeImage(src, 2, 2, -1), std::invalid_argument);
  // Filter 9 is refused even though 4x4 to 4x4 needs no resizing.
  EXPECT_THROW(guide::ResizeImage(src, 4, 4, 9), std::invalid_argument);
  EXPECT_THROW(guide::ResizeImage(src, 0, 2, guide::kBicubic), std::invalid_argument);
  EXPECT_THROW(guide::ResizeImage(src, 2, 2, guide::kBicubic, 0.5), std::invalid_argument);
  EXPECT_THROW(guide::ResizeImage(Image{}, 2, 2, guide::kBicubic), std::invalid_argument);
}

// For each channel count from 1 to 4, the PNG must decode to an identical image. A file cut in
// half must decode to nothing rather than to partial pixels.
TEST(ImageFiles, PngRoundTripAndNonImages) {
  for (int ch = 1; ch <= 4; ++ch) {
    const Image src = Make(13, 7, ch, [](int x, int y, int c) { return x * 17 + y * 3 + c; });
    const std::string png = guide::EncodePng(src);
    // Bytes 1 to 3 of the PNG signature spell PNG.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const auto back = guide::DecodeImage(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, src) << ch << " channels";
    EXPECT_FALSE(guide::DecodeImage(png.substr(0, png.size() / 2))) << "cut short";
  }
  // Sizes beyond the limits are refused from the header, before any pixels.
  std::string huge = guide::EncodePng(Make(1, 1, 3, [](int, int, int) { return 0; }));
  // Overwrites the big-endian width and height in the IHDR chunk. These follow the 8-byte
  // signature, the 4-byte length and the 4-byte type, so they sit at offsets 16 and 20.
  auto put_size = [&](uint32_t w, uint32_t h) {
    for (int i = 0; i < 4; ++i) {
      huge[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      huge[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
  };
  // A 3000x3000 square and a 9000x1 strip are both refused, so a single oversized side is enough
  // to refuse the file.
  put_size(3000, 3000);
  EXPECT_FALSE(guide::DecodeImage(huge));
  put_size(9000, 1);
  EXPECT_FALSE(guide::DecodeImage(huge));
  EXPECT_FALSE(guide::DecodeImage(""));
  // Empty input and text that is not an image decode to nothing instead of throwing.
  EXPECT_FALSE(guide::DecodeImage("<html>404 Not Found</html>"));
  // Encoding an empty image throws rather than writing a file.
  EXPECT_THROW(guide::EncodePng(Image{}), std::runtime_error);
}

}  // namespace
