// Reading setting values without trusting their types: one set of rules for
// every part of the program. A missing key, a value of another type, or a
// number outside the range of the type asked for gives the fallback; nothing
// throws and no conversion overflows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Booleans, and numbers (non-zero is true).
bool JsonBool(const nlohmann::ordered_json& v, bool fallback);
// Integers that fit, floating-point numbers truncated toward zero when they
// fit, and booleans as 1 and 0.
int64_t JsonInt(const nlohmann::ordered_json& v, int64_t fallback);
// Any number.
double JsonDouble(const nlohmann::ordered_json& v, double fallback);
// Texts.
std::string JsonString(const nlohmann::ordered_json& v, std::string fallback);

// The same for the value of `key` in the settings document `doc`.
bool SettingBool(const nlohmann::ordered_json& doc, std::string_view key, bool fallback);
int64_t SettingInt(const nlohmann::ordered_json& doc, std::string_view key, int64_t fallback);
std::string SettingText(const nlohmann::ordered_json& doc, std::string_view key,
                        std::string fallback = {});

}  // namespace base
