// The JSON writer: its layouts and escapes.
#include "base/json_writer.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonWriter, LayoutsAndEscapes) {
  // ordered_json keeps keys in the order they were parsed, so "b" stays before "a" in every
  // layout.
  auto doc = nlohmann::ordered_json::parse(
      R"({"b": 1, "a": [true, null, 0.0, "x"], "e": {}, "l": [], "s": "caf\u00e9 \ud83d\ude00\n"})");
  EXPECT_EQ(
      base::DumpJson(doc, base::JsonLayout::kOneLine),
      R"({"b": 1, "a": [true, null, 0.0, "x"], "e": {}, "l": [], "s": "caf\u00e9 \ud83d\ude00\n"})");
  EXPECT_EQ(base::DumpJson(doc, base::JsonLayout::kCompact),
            R"({"b":1,"a":[true,null,0.0,"x"],"e":{},"l":[],"s":"caf\u00e9 \ud83d\ude00\n"})");
  // Even when indenting, an empty object or array stays as {} or [] on one line.
  EXPECT_EQ(base::DumpJson(doc, base::JsonLayout::kIndent2),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    0.0,\n    \"x\"\n  ],\n"
            "  \"e\": {},\n  \"l\": [],\n  \"s\": \"caf\\u00e9 \\ud83d\\ude00\\n\"\n}");
}

TEST(JsonWriter, InvalidUtf8IsReplaced) {
  std::string out;
  base::AppendJsonString(out, std::string("a\xff\xc3(b\x01", 6));
  EXPECT_EQ(out, "\"a\\ufffd\\ufffd(b\\u0001\"");
}

}  // namespace
