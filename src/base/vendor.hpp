// What Tovo shares with the recorder vendor's guide service: the host names
// of its services and the service id. The recorders ask for these hosts; the
// name service answers the guide hosts with Tovo's own address and blocks the
// others (the operator can change the table in the settings).
#pragma once

namespace base {

inline constexpr const char* kVendorGuideHost = "guide.channelmaster.com";
inline constexpr const char* kVendorGuideCdn = "cmguide.akamaized.net";
inline constexpr const char* kVendorStbHost = "stb.channelmaster.com";
inline constexpr const char* kVendorTelemetryHost = "telemetry.channelmaster.com";
inline constexpr const char* kVendorFirmwareHost = "firmware.channelmaster.com";

// The one service id Tovo answers every postal code with, and builds for.
inline constexpr int kServiceId = 99999;

}  // namespace base
