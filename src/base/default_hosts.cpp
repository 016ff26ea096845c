#include "base/default_hosts.hpp"

#include "base/vendor.hpp"

namespace base {

nlohmann::ordered_json DefaultDnsHosts() {
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  t[kVendorGuideHost] = "*";
  t[kVendorGuideCdn] = "*";
  t[kVendorStbHost] = "0.0.0.0";
  t[kVendorTelemetryHost] = "0.0.0.0";
  t[kVendorFirmwareHost] = "0.0.0.0";
  // Rows starting with "_" never match a recorder's query; they show the
  // three kinds of value for an operator who edits the table.
  t["_images.guidedata.example.com"] = "*";
  t["_pool.ntp.org"] = "forwarded url";
  t["__pool.ntp.org"] = "time.nist.gov";
  t["_microsoft.com"] = "forwarded url";
  t["_dish.com"] = "facebook.com";
  t["_amazon.com"] = "forwarded url";
  t["_google.com"] = "forwarded url";
  return t;
}

}  // namespace base
