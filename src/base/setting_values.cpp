/*
 * Reads typed settings from a JSON document with fallbacks: ValueOf finds the member, and the Json
 * converters accept a few related JSON types before they fall back.
 */
#include "base/setting_values.hpp"

#include <limits>

namespace base {

namespace {

using Json = nlohmann::ordered_json;

// The value of `key`, or null when there is none.
const Json& ValueOf(const Json& doc, std::string_view key) {
  // A static null is returned by reference, so a missing key needs no temporary; a document that
  // is not an object counts as having no keys.
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  const auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

}  // namespace

bool JsonBool(const Json& v, bool fallback) {
  if (v.is_boolean()) return v.get<bool>();
  // Any nonzero number counts as true, while strings such as "true" give the fallback.
  if (v.is_number()) return v.get<double>() != 0;
  return fallback;
}

int64_t JsonInt(const Json& v, int64_t fallback) {
  // Unsigned values above the int64_t maximum give the fallback instead of wrapping.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : fallback;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Strictly inside the range: -2^63 and 2^63 are exact doubles, and the
    // latter does not fit.
    const double d = v.get<double>();
    // NaN fails both comparisons and gives the fallback. The cast truncates toward zero, so 2.9
    // gives 2 and -2.9 gives -2.
    if (d > -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return fallback;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return fallback;
}

double JsonDouble(const Json& v, double fallback) {
  if (v.is_number()) return v.get<double>();
  return fallback;
}

// Only real strings are used; a number is not turned into text.
std::string JsonString(const Json& v, std::string fallback) {
  if (v.is_string()) return v.get<std::string>();
  return fallback;
}

bool SettingBool(const Json& doc, std::string_view key, bool fallback) {
  return JsonBool(ValueOf(doc, key), fallback);
}

int64_t SettingInt(const Json& doc, std::string_view key, int64_t fallback) {
  return JsonInt(ValueOf(doc, key), fallback);
}

std::string SettingText(const Json& doc, std::string_view key, std::string fallback) {
  return JsonString(ValueOf(doc, key), std::move(fallback));
}

}  // namespace base
