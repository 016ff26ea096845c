// One JSON writer for every document Tovo sends or stores.
//
// Output is plain ASCII: every character outside space..tilde is written as
// \u plus four lowercase hex digits (a surrogate pair above U+FFFF), with the
// short escapes for \n \r \t \b \f. Invalid UTF-8 never throws: each bad byte
// becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

enum class JsonLayout {
  kIndent2,  // members on their own lines, indented by 2, ": " after keys
  kOneLine,  // one line, ", " between items and ": " after keys
  kCompact,  // one line, no blanks
};

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number the way the documents expect it (integers plain, doubles
// with at least one digit after the point, e.g. 0.0).
void AppendJsonNumber(std::string& out, double v);

// Writes a whole JSON value with the given layout.
std::string DumpJson(const nlohmann::ordered_json& value, JsonLayout layout);
void AppendJson(std::string& out, const nlohmann::ordered_json& value, JsonLayout layout,
                int depth = 0);

// A small streaming writer for fixed records (structs), laid out exactly as
// DumpJson would lay out the same tree.
class JsonOut {
 public:
  JsonOut(std::string& out, JsonLayout layout, int depth = 0)
      : out_(out), layout_(layout), depth_(depth) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // Starts a member: writes the separator, the key and ": ".
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool b);
  void Null();
  // Writes an arbitrary JSON tree as the next value.
  void Value(const nlohmann::ordered_json& v);

  // Convenience: Key + value.
  void Member(std::string_view key, std::string_view s) { Key(key), String(s); }
  void Member(std::string_view key, const char* s) { Key(key), String(s); }
  void Member(std::string_view key, int v) { Key(key), Int(v); }
  void Member(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Member(std::string_view key, bool v) { Key(key), Bool(v); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine();

  std::string& out_;
  JsonLayout layout_;
  int depth_;
  // Per open container: has it got an item yet?
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace base
