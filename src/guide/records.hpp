// The fixed records the recorders receive: channel and image records of the
// channel list (sv), airing records of the schedule (ls), and the immutable
// schedule container. Fields that every record carries unchanged are not
// stored; the message writer puts their fixed values in place.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace guide {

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

// An immutable text shared by copies: 8 bytes in a record, one heap block
// per distinct text when interned. Reads as a std::string_view.
class Text {
 public:
  Text() = default;
  Text(std::string_view s);  // NOLINT: texts are assigned from strings freely
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const Text& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Text(Text&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  Text& operator=(Text o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~Text() { Release(); }

  std::string_view view() const {
    return rep_ ? std::string_view(Chars(rep_), rep_->size) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  // Bytes of the heap block (0 for an empty text).
  size_t HeapBytes() const { return rep_ ? sizeof(Rep) + rep_->size : 0; }
  bool SameBlock(const Text& o) const { return rep_ == o.rep_; }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const Text& a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t);

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
  };
  static const char* Chars(const Rep* r) { return reinterpret_cast<const char*>(r + 1); }
  void Release() noexcept;
  Rep* rep_ = nullptr;
};

// The template values of the airing texts, made once; a copy costs no
// allocation.
enum class AiringTemplate { kProgramId, kTitle, kCopy, kAiringType, kTVRating, kHDLevel };
Text TemplateText(AiringTemplate which);

// Gives equal texts one shared block.
class TextPool {
 public:
  Text Intern(std::string_view s);
  Text Intern(const Text& t);

 private:
  std::unordered_map<std::string_view, Text> map_;
};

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
  Text ProgramId = TemplateText(AiringTemplate::kProgramId);
  int64_t ServiceId = 12345;
  std::shared_ptr<const AiringChannel> channel;  // null: the template values
  Text Title = TemplateText(AiringTemplate::kTitle);
  Text Copy = TemplateText(AiringTemplate::kCopy);
  Text AiringTime;          // UTC as the guide service gives it: "2020-05-02T16:00:00Z"
  int64_t Duration = 1440;  // minutes
  Text AiringType = TemplateText(AiringTemplate::kAiringType);
  std::optional<Text> TVRating =
      TemplateText(AiringTemplate::kTVRating);  // null when the rating has no code
  Text EpisodeTitle;
  Text HDLevel = TemplateText(AiringTemplate::kHDLevel);
  bool CC = false;
  bool Stereo = false;
  bool SAP = false;
  bool DVS = false;
  bool HD = false;

  const AiringChannel& Chan() const;
  bool operator==(const Airing& o) const;
};

class ProgramExtras;

// Seconds since the epoch of a UTC date-time text ("2020-05-02T16:00:00Z",
// also with fractions, an offset, or no zone, which counts as UTC).
// Returns false when the text is not a date-time.
bool ParseUtcSeconds(std::string_view text, int64_t& secs);

// The schedule (`ProgramSchedule`): airings sorted by AiringTime, never
// changed once published. Start times are parsed once, here.
class ProgramSchedule {
 public:
  ProgramSchedule() = default;
  // Takes airings already in schedule order. Equal texts are made to share
  // their storage unless `intern` is false (they already do).
  explicit ProgramSchedule(std::vector<Airing> airings, bool intern = true);
  // The same with what the build kept of the programs' details.
  ProgramSchedule(std::vector<Airing> airings, std::shared_ptr<const ProgramExtras> extras,
                  bool intern = true);

  size_t size() const { return airings_.size(); }
  bool empty() const { return airings_.empty(); }
  const Airing& operator[](size_t i) const { return airings_[i]; }
  const std::vector<Airing>& airings() const { return airings_; }
  // Start of airing i in seconds since the epoch (UTC).
  int64_t StartSecs(size_t i) const { return starts_[i]; }
  // What the build kept of the programs' details; empty for a schedule
  // loaded from a snapshot that predates them.
  const ProgramExtras& extras() const;
  // The longest Duration of any airing, in minutes (0 when empty): how far
  // before a moment an airing that still runs then can have started.
  int64_t LongestDuration() const { return longest_duration_; }
  // Estimated bytes held (records, their texts and the programs' extras).
  size_t ByteSize() const;

 private:
  std::vector<Airing> airings_;
  std::vector<int64_t> starts_;
  std::shared_ptr<const ProgramExtras> extras_;  // null: none
  int64_t longest_duration_ = 0;
};

}  // namespace guide
