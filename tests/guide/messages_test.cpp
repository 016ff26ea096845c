// The recorder messages, byte for byte.
#include <gtest/gtest.h>

#include "guide/messages.hpp"
#include "support/guide_fixture.hpp"

namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar fields, with optional milliseconds.
base::TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         milliseconds(ms);
}

// The settings' rows: Offset is a text there.
nlohmann::ordered_json SettingsZones() {
  return nlohmann::ordered_json::parse(
      R"([{"StartDateTime": "2020-03-08T08:00:00Z", "EndDateTime": "2020-11-01T07:00:00Z", "Offset": "-300"}])");
}

// The whole message is compared as text, so the two-space indentation, the key order, the fixed
// RequestId and Build, and the spelling of every member are all part of the contract.
TEST(Messages, ServicesResultExactText) {
  const std::string expected = R"({
  "ServicesResult": {
    "RequestId": "4db8c3b3-1096-43e8-8fa8-f64918f5ddb7",
    "TimeStamp": "2020-05-02T14:25:24.000Z",
    "Status": "PNE",
    "Errors": [],
    "EndTimestamp": "0001-01-01T00:00:00",
    "Build": "Development-v9-dev-9.15.08-173-r34606-34606",
    "Services": {
      "Service": {
        "ServiceClass": "Over the Air Broadcast",
        "ServiceId": 99999,
        "Name": "Madison Area Channels - Broadcast TV",
        "City": "Madison",
        "Type": "Broadcast",
        "MSO": "Broadcast TV",
        "MSOID": "429262",
        "SystemName": "Broadcast TV",
        "TimeZones": [
          {
            "StartDateTime": "2020-03-08T08:00:00Z",
            "EndDateTime": "2020-11-01T07:00:00Z",
            "Offset": "-300"
          }
        ]
      }
    }
  }
})";
  const auto now = At(2020, 5, 2, 14, 25, 24, 104);  // milliseconds are never sent
  // The time zone rows are copied through with Offset still a text, and the milliseconds of now
  // are dropped from TimeStamp.
  EXPECT_EQ(guide::ServicesText("53703", base::kServiceId, SettingsZones(), now), expected);
  // Every postal code, or none, gets the same answer.
  EXPECT_EQ(guide::ServicesText("", base::kServiceId, SettingsZones(), now), expected);
}

// Two channels: one with a full name and an image, one with neither.
TEST(Messages, ServiceDetailsExactText) {
  guide::ChannelRecord with_image;
  with_image.SourceId = 20431;
  with_image.Channel = with_image.VirtualChannelNumber = "27.1";
  with_image.CallLetters = "ABC";
  with_image.DisplayName = "WKOWDT";
  with_image.FullName = "WKOW-DT";
  with_image.SDLineupName = "USA-OTA-53703";
  with_image.ParentNetworkId = with_image.Order = 1;
  with_image.ChannelLocation = 26;
  // Only the URL and the object id are set here. Every other image member in the expected text,
  // from ObjectName to MaxImageScale, comes from defaults rather than from this test.
  with_image.ChannelImages.push_back({"http://epg.channelmaster.com/sdicons/27.1.png", 20431});
  with_image.ScheduleId = 20431;

  guide::ChannelRecord plain;  // no name, no image (icons switched off)
  plain.SourceId = 1019614;
  plain.Channel = plain.VirtualChannelNumber = "15.1";
  plain.CallLetters = plain.DisplayName = "WMTVDT";
  // An unset FullName must be written as JSON null, not left out or written as an empty text.
  plain.FullName = std::nullopt;
  plain.SDLineupName = "USA-OTA-53703";
  plain.ParentNetworkId = plain.Order = 2;
  plain.ChannelLocation = 0;
  // ScheduleId (19614) differs from SourceId (1019614), and each must be written exactly as given.
  plain.ScheduleId = 19614;

  const std::string expected = R"({
  "ServiceDetailsResult": {
    "RequestId": "6c7838be-e7ab-4a26-8ef4-1a9da20f27e1",
    "TimeStamp": "2020-05-02T15:46:17.000Z",
    "Status": "PNE",
    "Errors": [],
    "EndTimestamp": "0001-01-01T00:00:00",
    "Build": "Development-v9-dev-9.15.08-173-r34606-34606",
    "ChannelLineup": {
      "ServiceId": 99999,
      "ServiceClass": "Over the Air Broadcast",
      "Name": "The Tovo Farm - Broadcast TV",
      "City": "Madison",
      "Type": "Broadcast",
      "MSO": "Broadcast TV",
      "MSOID": "429262",
      "TimeZones": [
        {
          "StartDateTime": "2020-03-08T08:00:00Z",
          "EndDateTime": "2020-11-01T07:00:00Z",
          "Offset": "-300"
        }
      ],
      "Channels": [
        {
          "SourceId": 20431,
          "Channel": "27.1",
          "CallLetters": "ABC",
          "DisplayName": "WKOWDT",
          "FullName": "WKOW-DT",
          "VirtualChannelNumber": "27.1",
          "SDLineupName": "USA-OTA-53703",
          "Affiliation": 0,
          "ParentNetworkId": 1,
          "IconAvailable": true,
          "Order": 1,
          "SourceType": "Broadcast",
          "ChannelLocation": 26,
          "DvbTriplets": [],
          "Type": "24-Hours",
          "ChannelSchedules": [],
          "TiVoSupported": true,
          "ServiceType": "Digital",
          "SourceAttributes": "1",
          "SourceAttributeTypes": [
            "HD"
          ],
          "ChannelImages": [
            {
              "ImageUrl": "http://epg.channelmaster.com/sdicons/27.1.png",
              "ObjectId": 20431,
              "ObjectType": "Source",
              "ObjectName": "WISC HDTV",
              "ImageUseType": null,
              "ImageId": 427273405,
              "ImageType": "Station Logo",
              "ImageTitle": "Tovo Outline",
              "ImageCaption": "92x36",
              "Relevancy": true,
              "ImageCreditDisplay": null,
              "ImageCastWeight": null,
              "ImageZoomLevel": "1",
              "ImageHeadcount": null,
              "ImageFormat": null,
              "ImageHorizontalResolution": 92,
              "ImageVerticalResolution": 36,
              "ImageMaintainAspectFlag": null,
              "ImageExpiryDateTime": null,
              "LastUpdate": "2019-02-06T22:36:38.001Z",
              "ImageFormatId": 0,
              "Orientation": "Landscape",
              "AspectRatio": "23:9",
              "ParentImageId": 28473370,
              "MaxImageScale": "100"
            }
          ],
          "ScheduleId": 20431
        },
        {
          "SourceId": 1019614,
          "Channel": "15.1",
          "CallLetters": "WMTVDT",
          "DisplayName": "WMTVDT",
          "FullName": null,
          "VirtualChannelNumber": "15.1",
          "SDLineupName": "USA-OTA-53703",
          "Affiliation": 0,
          "ParentNetworkId": 2,
          "IconAvailable": true,
          "Order": 2,
          "SourceType": "Broadcast",
          "ChannelLocation": 0,
          "DvbTriplets": [],
          "Type": "24-Hours",
          "ChannelSchedules": [],
          "TiVoSupported": true,
          "ServiceType": "Digital",
          "SourceAttributes": "1",
          "SourceAttributeTypes": [
            "HD"
          ],
          "ChannelImages": [],
          "ScheduleId": 19614
        }
      ]
    }
  }
})";
  const auto now = At(2020, 5, 2, 15, 46, 17, 839);
  // Channels are written in the order of the list passed in.
  EXPECT_EQ(guide::ServiceDetailsText({with_image, plain}, base::kServiceId, SettingsZones(), now),
            expected);

  // No channels at all: an empty array on the line of its name.
  const auto empty = guide::ServiceDetailsText({}, base::kServiceId, SettingsZones(), now);
  // The match also pins the indentation of the two closing braces that follow the array.
  EXPECT_NE(empty.find("\n      \"Channels\": []\n    }\n  }\n}"), std::string::npos) << empty;
}

// One-line layout: members are joined by ", " and ": " with no line breaks. Note that the
// schedule's Offset is written as the number -300, while the settings row holds it as text.
TEST(Messages, LinearScheduleResultOneLine) {
  guide::Airing a;
  auto ch = std::make_shared<guide::AiringChannel>();
  ch->SourceId = 19614;
  ch->ParentNetworkId = 2;
  ch->Channel = "15.1";
  ch->CallLetters = ch->SourceDisplayName = "WMTVDT";
  ch->SourceLongName = std::nullopt;
  a.channel = ch;
  a.ProgramId = "EP000000010001";
  a.ServiceId = 99999;
  a.Title = "Caf\xc3\xa9 \xf0\x9f\x8e\xac";  // e-acute and a character above U+FFFF
  a.Copy = "Line\none \"q\" \\ tab\t.";
  a.AiringTime = "2020-05-02T16:00:00Z";
  a.Duration = 30;
  a.TVRating = std::nullopt;
  a.CC = true;

  guide::ScheduleHeader h;
  // now becomes TimeStamp with its 396 milliseconds dropped. start_date and duration are copied
  // into Schedule unchanged.
  h.now = At(2020, 5, 2, 16, 4, 6, 396);
  h.start_date = "2020-05-02T16:00:00Z";
  h.duration = 240;
  std::string out;
  // The callback runs while the Airings array is open. Whatever it writes through the writer
  // becomes that array's elements.
  guide::WriteLinearScheduleResult(out, h, [&](base::JsonOut& w) { guide::WriteAiring(w, a); });

  // SeriesId, UPId, the ServiceId of 12345 inside Schedule and the false flags are not set on the
  // airing, so they come from the writers themselves.
  const std::string expected =
      R"({"LinearScheduleResult": {"RequestId": "6be49fd4-46b7-4429-acc2-1d385a441864", )"
      R"("TimeStamp": "2020-05-02T16:04:06.000Z", "Status": "PNE", "Errors": [], )"
      R"("EndTimestamp": "0001-01-01T00:00:00", "Build": "Development-v9-dev-9.15.08-173-r34606-34606", )"
      R"("Schedule": {"Locale": "en-US", "ServiceId": 12345, "Name": "Madison Area Channels - Broadcast TV", )"
      R"("ServiceType": "Broadcast", "StartDate": "2020-05-02T16:00:00Z", "Duration": 240, )"
      R"("TimeZones": [{"StartDateTime": "2020-03-08T08:00:00Z", "EndDateTime": "2020-11-01T07:00:00Z", "Offset": -300}], )"
      R"("Airings": [{"ProgramId": "EP000000010001", "SeriesId": "1234", "ServiceId": 99999, )"
      R"("SourceId": 19614, "ParentNetworkId": 2, "Channel": "15.1", "CallLetters": "WMTVDT", )"
      R"("SourceDisplayName": "WMTVDT", "SourceLongName": null, "Title": "Caf\u00e9 \ud83c\udfac", )"
      R"("Copy": "Line\none \"q\" \\ tab\t.", "AiringTime": "2020-05-02T16:00:00Z", "Duration": 30, )"
      R"("AiringType": "Unknown", "TVRating": null, "IconAvailable": false, "EpisodeTitle": "", )"
      R"("CC": true, "Stereo": false, "SAP": false, "Dolby": false, "DVS": false, "HD": false, )"
      R"("HDLevel": "HD Level Unknown", "InstanceId": null, "UnknownInstance": false, "UPId": "autofill", )"
      R"("Color": "Color", "LetterBox": false, "ShowingType": "Unknown", "DSS": false, "Sports": false, )"
      R"("Category": "Other", "Subcategory": "other", "TiVoSupported": true, "DvbTriplet": "", )"
      R"("SL": "false", "Subtitles": "false"}]}}})";
  EXPECT_EQ(out, expected);
  for (char c : out) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "non-ASCII byte in the answer";

  // Barker texts replace title and copy only.
  const guide::BarkerTexts barker{"Updated Sat 05-02 12:04", "Schedule downloaded from SD on x"};
  std::string b;
  // A single airing is written straight to a one-line writer, without the schedule wrapper.
  base::JsonOut w(b, base::JsonLayout::kOneLine);
  guide::WriteAiring(w, a, &barker);
  // The match runs on into "AiringTime" to check that the barker texts sit where Title and Copy
  // were and that the key order after them is unchanged.
  EXPECT_NE(
      b.find(
          R"("Title": "Updated Sat 05-02 12:04", "Copy": "Schedule downloaded from SD on x", "AiringTime")"),
      std::string::npos);
}

}  // namespace
