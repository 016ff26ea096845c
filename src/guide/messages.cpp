// Writers of the recorder messages and their records.
#include "guide/messages.hpp"

namespace guide {

namespace {

constexpr std::string_view kBuild = "Development-v9-dev-9.15.08-173-r34606-34606";

// The six header fields every message starts with.
void WriteHeader(base::JsonOut& w, std::string_view request_id, base::TimePoint now) {
  // Only RequestId and TimeStamp change between calls; Status, the empty Errors array,
  // EndTimestamp and Build are written the same each time, in this order, because the object is
  // streamed member by member.
  w.Member("RequestId", request_id);
  w.Member("TimeStamp", base::IsoZulu(now));
  w.Member("Status", "PNE");
  w.Key("Errors");
  w.BeginArray();
  w.EndArray();
  w.Member("EndTimestamp", "0001-01-01T00:00:00");
  w.Member("Build", kBuild);
}

// Writes `key` followed by an empty array, for lists the records always send without elements.
void EmptyArray(base::JsonOut& w, std::string_view key) {
  w.Key(key);
  w.BeginArray();
  w.EndArray();
}

// An absent value is written as JSON null with its key kept, so the member is always present; this
// overload takes a Text, the next one a std::string.
void OptString(base::JsonOut& w, std::string_view key, const std::optional<Text>& s) {
  w.Key(key);
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void OptString(base::JsonOut& w, std::string_view key, const std::optional<std::string>& s) {
  w.Key(key);
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

// ordered_json keeps the members of each timezone row in the order they were read from the
// setting, so they are copied out unchanged.
void TimeZones(base::JsonOut& w, const nlohmann::ordered_json& tzlist) {
  w.Key("TimeZones");
  if (tzlist.is_array()) {
    w.Value(tzlist);
  } else {
    // A setting that is not a list is sent as no rows rather than as junk.
    w.BeginArray();
    w.EndArray();
  }
}

}  // namespace

// The answer does not depend on the postal code: apart from the service id, the timezone rows and
// the timestamp, every value is fixed text.
std::string ServicesText(std::string_view /*postal_code*/, int64_t service_id,
                         const nlohmann::ordered_json& tzlist, base::TimePoint now) {
  std::string out;
  base::JsonOut w(out, base::JsonLayout::kIndent2);
  w.BeginObject();
  w.Key("ServicesResult");
  w.BeginObject();
  WriteHeader(w, "4db8c3b3-1096-43e8-8fa8-f64918f5ddb7", now);
  w.Key("Services");
  w.BeginObject();
  w.Key("Service");
  w.BeginObject();
  w.Member("ServiceClass", "Over the Air Broadcast");
  w.Member("ServiceId", service_id);
  w.Member("Name", "Madison Area Channels - Broadcast TV");
  w.Member("City", "Madison");
  w.Member("Type", "Broadcast");
  w.Member("MSO", "Broadcast TV");
  w.Member("MSOID", "429262");
  w.Member("SystemName", "Broadcast TV");
  TimeZones(w, tzlist);
  // These four calls close, in turn, Service, Services, ServicesResult and the outer object; each
  // Begin above needs its matching End or the text is left open.
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

// Only ImageUrl and ObjectId come from `img`; every other member has the same fixed value in each
// image record.
void WriteImageRecord(base::JsonOut& w, const ImageRecord& img) {
  w.BeginObject();
  w.Member("ImageUrl", img.ImageUrl);
  w.Member("ObjectId", img.ObjectId);
  w.Member("ObjectType", "Source");
  w.Member("ObjectName", "WISC HDTV");
  // The comma operator writes the key and then null in one statement, giving a member whose value
  // is null.
  w.Key("ImageUseType"), w.Null();
  w.Member("ImageId", int64_t{427273405});
  w.Member("ImageType", "Station Logo");
  w.Member("ImageTitle", "Tovo Outline");
  w.Member("ImageCaption", "92x36");
  w.Member("Relevancy", true);
  w.Key("ImageCreditDisplay"), w.Null();
  w.Key("ImageCastWeight"), w.Null();
  w.Member("ImageZoomLevel", "1");
  w.Key("ImageHeadcount"), w.Null();
  w.Key("ImageFormat"), w.Null();
  w.Member("ImageHorizontalResolution", 92);
  w.Member("ImageVerticalResolution", 36);
  w.Key("ImageMaintainAspectFlag"), w.Null();
  w.Key("ImageExpiryDateTime"), w.Null();
  w.Member("LastUpdate", "2019-02-06T22:36:38.001Z");
  w.Member("ImageFormatId", 0);
  w.Member("Orientation", "Landscape");
  w.Member("AspectRatio", "23:9");
  w.Member("ParentImageId", int64_t{28473370});
  w.Member("MaxImageScale", "100");
  w.EndObject();
}

void WriteChannelRecord(base::JsonOut& w, const ChannelRecord& ch) {
  w.BeginObject();
  w.Member("SourceId", ch.SourceId);
  w.Member("Channel", ch.Channel);
  w.Member("CallLetters", ch.CallLetters);
  w.Member("DisplayName", ch.DisplayName);
  OptString(w, "FullName", ch.FullName);
  w.Member("VirtualChannelNumber", ch.VirtualChannelNumber);
  w.Member("SDLineupName", ch.SDLineupName);
  w.Member("Affiliation", ch.Affiliation);
  w.Member("ParentNetworkId", ch.ParentNetworkId);
  w.Member("IconAvailable", ch.IconAvailable);
  w.Member("Order", ch.Order);
  w.Member("SourceType", "Broadcast");
  w.Member("ChannelLocation", ch.ChannelLocation);
  EmptyArray(w, "DvbTriplets");
  w.Member("Type", "24-Hours");
  EmptyArray(w, "ChannelSchedules");
  w.Member("TiVoSupported", true);
  w.Member("ServiceType", "Digital");
  w.Member("SourceAttributes", "1");
  w.Key("SourceAttributeTypes");
  w.BeginArray();
  w.String("HD");
  w.EndArray();
  w.Key("ChannelImages");
  w.BeginArray();
  // Each image becomes one object of the ChannelImages array, in the record's order.
  for (const auto& img : ch.ChannelImages) WriteImageRecord(w, img);
  w.EndArray();
  // Unlike FullName, which is written as null, ScheduleId is left out entirely when the record has
  // none.
  if (ch.ScheduleId) w.Member("ScheduleId", *ch.ScheduleId);
  w.EndObject();
}

std::string ServiceDetailsText(const ServiceList& list, int64_t service_id,
                               const nlohmann::ordered_json& tzlist, base::TimePoint now) {
  std::string out;
  // Reserves about 2 KB for the header plus about 1400 bytes per channel so the text rarely grows
  // while being written; with 50 channels that is 2048 + 70000 = 72048 bytes.
  out.reserve(2048 + list.size() * 1400);
  base::JsonOut w(out, base::JsonLayout::kIndent2);
  w.BeginObject();
  w.Key("ServiceDetailsResult");
  w.BeginObject();
  WriteHeader(w, "6c7838be-e7ab-4a26-8ef4-1a9da20f27e1", now);
  w.Key("ChannelLineup");
  w.BeginObject();
  w.Member("ServiceId", service_id);
  w.Member("ServiceClass", "Over the Air Broadcast");
  w.Member("Name", "The Tovo Farm - Broadcast TV");
  w.Member("City", "Madison");
  w.Member("Type", "Broadcast");
  w.Member("MSO", "Broadcast TV");
  w.Member("MSOID", "429262");
  TimeZones(w, tzlist);
  w.Key("Channels");
  w.BeginArray();
  for (const auto& ch : list) WriteChannelRecord(w, ch);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

void WriteAiring(base::JsonOut& w, const Airing& a, const BarkerTexts* barker) {
  // Chan() gives a default channel when the airing has none, so the channel members below are
  // written either way.
  const AiringChannel& ch = a.Chan();
  w.BeginObject();
  w.Member("ProgramId", a.ProgramId);
  w.Member("SeriesId", "1234");
  w.Member("ServiceId", a.ServiceId);
  w.Member("SourceId", ch.SourceId);
  w.Member("ParentNetworkId", ch.ParentNetworkId);
  w.Member("Channel", ch.Channel);
  w.Member("CallLetters", ch.CallLetters);
  w.Member("SourceDisplayName", ch.SourceDisplayName);
  OptString(w, "SourceLongName", ch.SourceLongName);
  // With barker texts the airing's own Title and Copy are not written; every other member still
  // comes from the airing.
  w.Member("Title", barker ? std::string_view(barker->title) : a.Title.view());
  w.Member("Copy", barker ? std::string_view(barker->copy) : a.Copy.view());
  w.Member("AiringTime", a.AiringTime);
  w.Member("Duration", a.Duration);
  w.Member("AiringType", a.AiringType);
  OptString(w, "TVRating", a.TVRating);
  w.Member("IconAvailable", false);
  w.Member("EpisodeTitle", a.EpisodeTitle);
  w.Member("CC", a.CC);
  w.Member("Stereo", a.Stereo);
  w.Member("SAP", a.SAP);
  w.Member("Dolby", false);
  w.Member("DVS", a.DVS);
  w.Member("HD", a.HD);
  w.Member("HDLevel", a.HDLevel);
  w.Key("InstanceId"), w.Null();
  w.Member("UnknownInstance", false);
  w.Member("UPId", "autofill");
  w.Member("Color", "Color");
  w.Member("LetterBox", false);
  w.Member("ShowingType", "Unknown");
  w.Member("DSS", false);
  w.Member("Sports", false);
  w.Member("Category", "Other");
  w.Member("Subcategory", "other");
  w.Member("TiVoSupported", true);
  w.Member("DvbTriplet", "");
  // SL and Subtitles are written as the string "false", not as JSON booleans.
  w.Member("SL", "false");
  w.Member("Subtitles", "false");
  w.EndObject();
}

void WriteScheduleHead(base::JsonOut& w, const ScheduleHeader& h) {
  w.BeginObject();
  w.Key("LinearScheduleResult");
  w.BeginObject();
  WriteHeader(w, "6be49fd4-46b7-4429-acc2-1d385a441864", h.now);
  w.Key("Schedule");
  w.BeginObject();
  w.Member("Locale", "en-US");
  w.Member("ServiceId", h.service_id);
  w.Member("Name", "Madison Area Channels - Broadcast TV");
  w.Member("ServiceType", "Broadcast");
  w.Member("StartDate", h.start_date);
  w.Member("Duration", h.duration);
  // A chunked answer passes its own rows; otherwise the single fixed row below is written.
  if (h.timezones) {
    TimeZones(w, *h.timezones);
  } else {
    w.Key("TimeZones");
    w.BeginArray();
    w.BeginObject();
    w.Member("StartDateTime", "2020-03-08T08:00:00Z");
    w.Member("EndDateTime", "2020-11-01T07:00:00Z");
    w.Member("Offset", -300);
    w.EndObject();
    w.EndArray();
  }
  w.Key("Airings");
  // Returns with the Airings array still open: the caller must write the elements and then close
  // one array and three objects, in that order.
  w.BeginArray();
}

}  // namespace guide
