// Host names of the recorder vendor's services. The recorders ask for these;
// the name service answers the guide hosts with Tovo's own address and blocks
// the others. The operator can change the table in the settings.
#pragma once

namespace base {

inline constexpr const char* CM_EPG_SERVER = "guide.channelmaster.com";
inline constexpr const char* CM_EPG_CDN = "cmguide.akamaized.net";
inline constexpr const char* CM_STB_SERVER = "stb.channelmaster.com";
inline constexpr const char* CM_TELEMETRY_SERVER = "telemetry.channelmaster.com";
inline constexpr const char* CM_FIRMWARE_SERVER = "firmware.channelmaster.com";

}  // namespace base
