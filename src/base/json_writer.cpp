/*
 * Turns strings, numbers and nlohmann JSON trees into ASCII JSON text in one of three layouts.
 * AppendJsonString copies plain runs and escapes the rest, decoding UTF-8 through DecodeUtf8 and
 * AppendCodePoint. JsonOut keeps one flag per open container plus an after-key flag. Every value
 * it writes passes through BeforeValue, which places the separator and, in kIndent2, the line
 * break and indent. AppendJson and DumpJson walk a tree through JsonOut::Value, so trees and
 * hand-written records come out the same.
 */
#include "base/json_writer.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU16(std::string& out, uint32_t u) {
  out += "\\u";
  out += kHex[(u >> 12) & 0xF];
  out += kHex[(u >> 8) & 0xF];
  out += kHex[(u >> 4) & 0xF];
  out += kHex[u & 0xF];
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    AppendU16(out, 0xD800 + (cp >> 10));
    AppendU16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    AppendU16(out, cp);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 are not accepted, because they can only start
  // overlong or out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, which is below the min of 0x800), values past
  // U+10FFFF, and UTF-16 surrogate values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain characters in one go.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      AppendU16(out, c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    // An invalid sequence consumes only its first byte, so each stray continuation byte after it
    // also becomes its own U+FFFD.
    if (len == 0) {
      AppendU16(out, 0xFFFD);
      ++i;
    } else {
      AppendCodePoint(out, cp);
      i += len;
    }
  }
  out += '"';
}

// NaN and infinities have no JSON form and become null.
void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest text that reads back the same value, always with a point or an
  // exponent so that it stays a float for the reader.
  std::string t = fmt::format("{}", v);
  // fmt writes 3.0 as "3", which then gains ".0"; text that already has a point or an exponent is
  // left alone.
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  out += t;
}

void AppendJson(std::string& out, const nlohmann::ordered_json& value, JsonLayout layout,
                int depth) {
  JsonOut w(out, layout, depth);
  w.Value(value);
}

std::string DumpJson(const nlohmann::ordered_json& value, JsonLayout layout) {
  std::string out;
  AppendJson(out, value, layout);
  return out;
}

// The indent is two spaces per level, counting the starting depth plus every open container.
void JsonOut::NewLine() {
  out_ += '\n';
  out_.append(2 * (static_cast<size_t>(depth_) + has_items_.size()), ' ');
}

// After a key, the value follows the ": " directly, and at top level there is no separator. Inside
// a container, every item but the first gets a comma first. In kIndent2 each item then starts on a
// new line, so {"a":1} becomes {, a newline, two spaces, "a": 1, a newline, }.
void JsonOut::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) {
    out_ += layout_ == JsonLayout::kCompact ? "," : (layout_ == JsonLayout::kOneLine ? ", " : ",");
  }
  has_items_.back() = true;
  if (layout_ == JsonLayout::kIndent2) NewLine();
}

void JsonOut::Open(char c) {
  BeforeValue();
  out_ += c;
  has_items_.push_back(false);
}

// A closing bracket gets its own line only if the container had items, so empty containers stay {}
// and []. The empty check keeps an unmatched close from popping.
void JsonOut::Close(char c) {
  const bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (had_items && layout_ == JsonLayout::kIndent2) NewLine();
  out_ += c;
}

// A key counts as the container's item, so it carries the comma and line break; after_key_ then
// makes the value skip them.
void JsonOut::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += layout_ == JsonLayout::kCompact ? ":" : ": ";
  after_key_ = true;
}

void JsonOut::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonOut::Int(int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonOut::Double(double v) {
  BeforeValue();
  AppendJsonNumber(out_, v);
}

void JsonOut::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonOut::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonOut::Value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object:
      BeginObject();
      for (const auto& [k, item] : v.items()) {
        Key(k);
        Value(item);
      }
      EndObject();
      break;
    case T::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      EndArray();
      break;
    case T::string:
      String(v.get_ref<const std::string&>());
      break;
    case T::boolean:
      Bool(v.get<bool>());
      break;
    case T::number_integer:
      Int(v.get<int64_t>());
      break;
    // Unsigned numbers are written here instead of through Int, whose int64_t parameter cannot
    // hold values above its maximum.
    case T::number_unsigned: {
      BeforeValue();
      fmt::format_to(std::back_inserter(out_), "{}", v.get<uint64_t>());
      break;
    }
    case T::number_float:
      Double(v.get<double>());
      break;
    // Discarded values, such as the result of a failed parse, are written as null, and so is any
    // other type not listed.
    case T::null:
    case T::discarded:
    default:
      Null();
      break;
  }
}

}  // namespace base
