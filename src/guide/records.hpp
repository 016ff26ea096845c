// The fixed records the recorders receive: channel and image records of the
// channel list (sv), airing records of the schedule (ls), and the immutable
// schedule container. Fields that every record carries unchanged are not
// stored; the message writer puts their fixed values in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

// Image record of a channel; every field but these two goes out with its
// fixed value.
struct ImageRecord {
  std::string ImageUrl;
  int64_t ObjectId = 0;

  bool operator==(const ImageRecord&) const = default;
};

// Channel record, fields in message order. `ScheduleId` is added by the
// channel-list build and then follows `ChannelImages`.
struct ChannelRecord {
  int64_t SourceId = 11833;
  std::string Channel = "3.1";
  std::string CallLetters = "WISCHD";
  std::string DisplayName = "WISCHD";
  std::optional<std::string> FullName = "WISC HDTV";  // null when the lineup row has no name
  std::string VirtualChannelNumber = "3.1";
  std::string SDLineupName;
  int64_t Affiliation = 0;
  int64_t ParentNetworkId = 2;
  bool IconAvailable = true;
  int64_t Order = 1;
  // SourceType "Broadcast" (fixed)
  int64_t ChannelLocation = 0;  // RF channel
  // DvbTriplets [], Type "24-Hours", ChannelSchedules [], TiVoSupported true,
  // ServiceType "Digital", SourceAttributes "1", SourceAttributeTypes ["HD"] (fixed)
  std::vector<ImageRecord> ChannelImages;
  std::optional<int64_t> ScheduleId;

  bool operator==(const ChannelRecord&) const = default;
};

// The channel list (`gServiceList`), in lineup order.
using ServiceList = std::vector<ChannelRecord>;

}  // namespace sv

namespace ls {

// The channel fields an airing carries; shared by all airings of a channel.
struct AiringChannel {
  int64_t SourceId = 11833;
  int64_t ParentNetworkId = 2;
  std::string Channel = "3.1";
  std::string CallLetters = "WISCHD";
  std::string SourceDisplayName = "xx";
  std::optional<std::string> SourceLongName = "xx";  // the channel's FullName, may be null

  bool operator==(const AiringChannel&) const = default;
};

// Airing record. Fields the schedule build writes; the fixed ones (SeriesId
// "1234", IconAvailable false, Dolby false, InstanceId null, ...) are
// written by the message writer.
struct Airing {
  std::string ProgramId = "21085335";
  int64_t ServiceId = 12345;
  std::shared_ptr<const AiringChannel> channel;  // null: the template values
  std::string Title = "Prm Title";
  std::string Copy = "~512 chars.";
  std::string AiringTime;   // UTC as the guide service gives it: "2020-05-02T16:00:00Z"
  int64_t Duration = 1440;  // minutes
  std::string AiringType = "Unknown";
  std::optional<std::string> TVRating = "None";  // null when the rating has no code
  std::string EpisodeTitle;
  bool CC = false;
  bool Stereo = false;
  bool SAP = false;
  bool DVS = false;
  bool HD = false;
  std::string HDLevel = "HD Level Unknown";

  const AiringChannel& Chan() const;
  bool operator==(const Airing& o) const;
};

// Seconds since the epoch of a UTC date-time text ("2020-05-02T16:00:00Z",
// also with fractions, an offset, or no zone, which counts as UTC).
// Returns false when the text is not a date-time.
bool ParseUtcSeconds(std::string_view text, int64_t& secs);

// The schedule (`ProgramSchedule`): airings sorted by AiringTime, never
// changed once published. Start times are parsed once, here.
class ProgramSchedule {
 public:
  ProgramSchedule() = default;
  // Takes airings already in schedule order.
  explicit ProgramSchedule(std::vector<Airing> airings);

  size_t size() const { return airings_.size(); }
  bool empty() const { return airings_.empty(); }
  const Airing& operator[](size_t i) const { return airings_[i]; }
  const std::vector<Airing>& airings() const { return airings_; }
  // Start of airing i in seconds since the epoch (UTC).
  int64_t StartSecs(size_t i) const { return starts_[i]; }
  // Estimated bytes held (records and their texts).
  size_t ByteSize() const;

 private:
  std::vector<Airing> airings_;
  std::vector<int64_t> starts_;
};

}  // namespace ls
