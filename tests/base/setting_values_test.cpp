// Setting values of any type read without a throw or an overflow.
#include "base/setting_values.hpp"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

TEST(SettingValues, NumbersOutOfRangeAndOtherTypesGiveTheFallback) {
  struct Case {
    const char* text;  // the value of "DaysLimit" as a settings file holds it
    int64_t as_int;
    bool as_bool;
  };
  const Case cases[] = {
      {"7", 7, true},
      {"-3", -3, true},
      {"0", 0, false},
      {"2.9", 2, true},
      {"-2.9", -2, true},
      {"1e300", -1, true},
      {"-1e300", -1, true},
      {"9223372036854775807", 9223372036854775807, true},
      {"18446744073709551615", -1, true},
      {"9.3e18", -1, true},
      {"true", 1, true},
      {"false", 0, false},
      {"\"3\"", -1, false},
      {"null", -1, false},
      {"[1]", -1, false},
      {"{}", -1, false},
  };
  for (const Case& c : cases) {
    const Json doc = Json::parse(std::string(R"({"DaysLimit": )") + c.text + "}");
    EXPECT_EQ(base::SettingInt(doc, "DaysLimit", -1), c.as_int) << c.text;
    EXPECT_EQ(base::SettingBool(doc, "DaysLimit", false), c.as_bool) << c.text;
    EXPECT_EQ(base::SettingText(doc, "DaysLimit", "x"), std::string(c.text) == "\"3\"" ? "3" : "x")
        << c.text;
  }
  // A missing key, and a document that is not an object.
  EXPECT_EQ(base::SettingInt(Json::object(), "DaysLimit", 5), 5);
  EXPECT_EQ(base::SettingInt(Json::array({1}), "DaysLimit", 5), 5);
  EXPECT_TRUE(base::SettingBool(Json("text"), "DaysLimit", true));
}

}  // namespace
