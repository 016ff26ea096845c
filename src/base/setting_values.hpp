// Reading single values from a settings document without trusting their
// types: a missing key or a value of another type gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

inline std::string SettingText(const nlohmann::ordered_json& doc, std::string_view key,
                               std::string dflt = {}) {
  if (!doc.is_object()) return dflt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return dflt;
  return it->get<std::string>();
}

inline bool SettingBool(const nlohmann::ordered_json& doc, std::string_view key, bool dflt) {
  if (!doc.is_object()) return dflt;
  auto it = doc.find(key);
  if (it == doc.end()) return dflt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return dflt;
}

inline int64_t SettingInt(const nlohmann::ordered_json& doc, std::string_view key, int64_t dflt) {
  if (!doc.is_object()) return dflt;
  auto it = doc.find(key);
  if (it == doc.end()) return dflt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return dflt;
}

}  // namespace base
