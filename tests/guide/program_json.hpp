// Program details as the guide-data service sends them, for the tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace guidetest {

// A program with a title and the members in `extra`.
inline nlohmann::ordered_json Details(nlohmann::ordered_json extra) {
  nlohmann::ordered_json d = {{"programID", "EP1"},
                              {"titles", nlohmann::ordered_json::array({{{"title120", "Show"}}})}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// The long and short descriptions; an empty text is left out.
inline nlohmann::ordered_json Descs(const std::string& long_desc, const std::string& short_desc) {
  using J = nlohmann::ordered_json;
  J d = J::object();
  if (!long_desc.empty()) d["description1000"] = J::array({{{"description", long_desc}}});
  if (!short_desc.empty()) d["description100"] = J::array({{{"description", short_desc}}});
  return d;
}

}  // namespace guidetest
