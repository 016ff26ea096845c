// gzip: whole buffers, the streamed form and the piecewise read-back round trip.
#include "base/gzip.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string SomeText() {
  std::string s;
  for (int i = 0; i < 5000; ++i)
    s += "{\"Title\": \"Caf\\u00e9\", \"n\": " + std::to_string(i) + "}, ";
  return s;
}

TEST(Gzip, WholeBufferAndStreamRoundTrip) {
  const std::string text = SomeText();
  for (const std::string& input : {std::string(), std::string("x"), text}) {
    const std::string gz = base::GzipCompress(input, 9);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(base::GunzipDecompress(gz), input);

    // The same text fed in pieces makes one stream.
    base::GzipStream stream(6, 11);
    std::string out;
    for (size_t i = 0; i < input.size(); i += 7000) out += stream.Push(input.substr(i, 7000));
    out += stream.Push("", true);
    EXPECT_TRUE(stream.finished());
    EXPECT_EQ(base::GunzipDecompress(out), input);

    // Compressed whole into a stream handed on in one piece.
    std::string handed;
    EXPECT_TRUE(base::GzipCompressTo(input, 1, [&](std::string_view stream) {
      handed = stream;
      return true;
    }));
    EXPECT_EQ(base::GunzipDecompress(handed), input);
    EXPECT_FALSE(base::GzipCompressTo(input, 1, [](std::string_view) { return false; }));
  }
  EXPECT_THROW(base::GunzipDecompress("not gzip at all"), std::runtime_error);
  std::string cut = base::GzipCompress(text);
  cut.resize(cut.size() / 2);
  EXPECT_THROW(base::GunzipDecompress(cut), std::runtime_error);
}

}  // namespace
