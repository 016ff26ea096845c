// The vendor guide-server client against a local HTTP server.
#include <gtest/gtest.h>

#include "clients/cm_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::LogCapture;

const char* kKey = "k7pqrmd2xn9tb5wshgc3jzfa";
// The tests build each expected route by appending the postal code or service id and "/info" to
// these prefixes.
const std::string kSvcPath = "/TVlistings/v9/listings/services/postalcode/";
const std::string kDetailsPath = "/TVlistings/v9/listings/servicedetails/serviceid/";

// Points a client at the fake server with a 300 ms read timeout, so the stalling cases end
// quickly; the resolver passed in returns a default ResolveResult.
clients::CmClient Client(const FakeHttpServer& server) {
  clients::CmConfig config;
  config.api_key = kKey;
  config.server = "127.0.0.1:" + std::to_string(server.port());
  config.connect_timeout = 1000ms;
  config.read_timeout = 300ms;
  return clients::CmClient(config, [](const std::string&) { return clients::ResolveResult{}; });
}

// Puts the given service, either one object or an array, under ServicesResult.Services.Service,
// which is where the postal-code lookup reads service ids.
std::string ServicesReply(const Json& service) {
  return Json{{"ServicesResult", {{"Status", "OK"}, {"Services", {{"Service", service}}}}}}.dump();
}

// A lineup where 3.1 has two images, 4.1 has an empty image list and 3.10 has one image;
// ChannelImageDef returns the first image of the matching channel.
Json DetailsReply() {
  return Json{
      {"ServiceDetailsResult",
       {{"Status", "OK"},
        {"ChannelLineup",
         {{"Channels",
           Json::array(
               {Json{{"Channel", "3.1"},
                     {"ChannelImages", Json::array({Json{{"ImageUrl", "http://img/3-1.png"}},
                                                    Json{{"ImageUrl", "http://img/3-1b.png"}}})}},
                Json{{"Channel", "4.1"}, {"ChannelImages", Json::array()}},
                Json{{"Channel", "3.10"},
                     {"ChannelImages", Json::array({Json{{"ImageUrl", "x"}}})}}})}}}}}};
}

TEST(CmClientThreaded, ZipCodeRequestAndLineup) {
  LogCapture log;
  FakeHttpServer server;
  server.On("GET", kSvcPath + "53703/info",
            FakeResponse::Json(200, ServicesReply(Json{{"ServiceId", 20817}})));
  server.On("GET", kDetailsPath + "20817/info", FakeResponse::Json(200, DetailsReply().dump()));
  auto client = Client(server);

  // One call makes two requests: the postal-code lookup, then the service details for the returned
  // id 20817, which is read from a JSON number here.
  EXPECT_EQ(client.FetchServicesForPostalCode("53703"), 200);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Host"), base::kVendorGuideHost);
    EXPECT_EQ(r.Header("Content-type"), "text/plain");
    EXPECT_EQ(r.Header("Accept"), "gzip, deflate");
    EXPECT_EQ(r.Param("apikey"), kKey);
    EXPECT_EQ(r.Param("format"), "json");
  }
  // Only the first request carries the country, locale and msoid parameters; the second asks for
  // channel images at 92 by 36.
  EXPECT_EQ(reqs[0].Param("locale"), "en-US");
  EXPECT_EQ(reqs[0].Param("countrycode"), "US");
  EXPECT_EQ(reqs[0].Param("msoid"), "429262");
  EXPECT_EQ(reqs[1].Param("locale"), "en-US");
  EXPECT_EQ(reqs[1].Param("includechannelimages"), "true");
  EXPECT_EQ(reqs[1].Param("imagehorizontalresolution"), "92");
  EXPECT_EQ(reqs[1].Param("imageverticalresolution"), "36");
  // This client's log lines begin with a space before the prefix, and Has needs the whole line to
  // match.
  EXPECT_TRUE(log.Has(" CM: GetServiceCode http(200)"));

  EXPECT_EQ(client.ChannelImageDef("3.1"), (Json{{"ImageUrl", "http://img/3-1.png"}}));
  EXPECT_EQ(client.ChannelImageDef("4.1"), std::nullopt);  // no images
  log.Clear();
  // A channel missing from the loaded lineup gives nullopt without logging, unlike a lookup made
  // after DisposeServices, which warns.
  EXPECT_EQ(client.ChannelImageDef("3.2"), std::nullopt);  // not in the lineup
  EXPECT_TRUE(log.Lines().empty());

  client.DisposeServices();
  EXPECT_EQ(client.ChannelImageDef("3.1"), std::nullopt);
  EXPECT_TRUE(log.HasWarning(" CM: CMGetChannelImageDef() Could not get CM Image"));
  // The key never reaches the log.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kKey), std::string::npos);
}

TEST(CmClientThreaded, CanadianPostalCodeAndServiceList) {
  FakeHttpServer server;
  server.On("GET", kSvcPath + "K1A+0B1/info",
            FakeResponse::Json(200, ServicesReply(Json::array({Json{{"ServiceId", "777"}},
                                                               Json{{"ServiceId", "888"}}}))));
  server.On("GET", kDetailsPath + "777/info", FakeResponse::Json(200, DetailsReply().dump()));
  auto client = Client(server);
  // The six-character code reaches the server as "K1A+0B1", with a space encoded as '+' after the
  // third character; the lookup uses en-CA and CA while the details request stays en-US, and only
  // the first id, 777, is fetched.
  EXPECT_EQ(client.FetchServicesForPostalCode("K1A0B1"), 200);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Param("locale"), "en-CA");
  EXPECT_EQ(reqs[0].Param("countrycode"), "CA");
  EXPECT_EQ(reqs[1].Param("locale"), "en-US");
}

TEST(CmClientThreaded, FailuresKeepNothing) {
  // The reply opens a JSON string and then streams 20 MiB more, so it only ends as a failure.
  FakeResponse huge = FakeResponse::Json(200, "{\"ServicesResult\": {\"x\": \"");
  huge.extra_bytes = 20u << 20;
  const std::string npe =
      Json{{"ServicesResult",
            {{"Status", "NPE"}, {"Errors", Json::array({Json{{"ErrorCode", 1002}}})}}}}
          .dump();
  struct Case {
    const char* name;
    std::string zip;
    FakeResponse svc;
    int status;
    size_t requests;
  };
  // A nine-digit or empty code is refused with 800 before any request is sent. Unreadable or
  // id-less replies, an oversized body and a closed connection also give 800; "OK" with no
  // services gives 600; a stall longer than the 300 ms read limit gives 700; any other HTTP status
  // passes through, and an NPE reply gives its first error code.
  const Case cases[] = {
      {"nine digits", "537031234", FakeResponse::Json(200, "{}"), 800, 0},
      {"empty", "", FakeResponse::Json(200, "{}"), 800, 0},
      {"npe", "53703", FakeResponse::Json(200, npe), 1002, 1},
      {"no services", "53703",
       FakeResponse::Json(200, R"({"ServicesResult": {"Status": "OK", "Services": {}}})"), 600, 1},
      {"malformed", "53703", FakeResponse::Json(200, R"({"ServicesResult": {"Status": )"), 800, 1},
      {"not json", "53703", FakeResponse::Text(200, ""), 800, 1},
      {"no id", "53703", FakeResponse::Json(200, ServicesReply(Json{{"Name", "x"}})), 800, 1},
      {"huge", "53703", huge, 800, 1},
      {"forbidden", "53703", FakeResponse::Text(403, "no"), 403, 1},
      {"silent", "53703", FakeResponse::Stall(2000ms), 700, 1},
      {"closed", "53703", FakeResponse::Close(), 800, 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeHttpServer server;
    server.On("GET", kSvcPath + "53703/info", c.svc);
    auto client = Client(server);
    EXPECT_EQ(client.FetchServicesForPostalCode(c.zip), c.status) << c.name;
    EXPECT_EQ(server.RequestCount(), c.requests) << c.name;
    // No failure leaves a lineup behind to answer image lookups.
    EXPECT_EQ(client.ChannelImageDef("3.1"), std::nullopt) << c.name;
    if (c.status == 1002) {
      EXPECT_TRUE(log.HasWarning(" CM: GetServiceCode cmErr(1002) Message: NPE"));
    }
  }
}

TEST(CmClientThreaded, ServiceDetailsFailures) {
  LogCapture log;
  FakeHttpServer server;
  // Script hands out these replies one per request, in order, so the four calls below meet four
  // different outcomes.
  server.Script("GET", kDetailsPath + "20817/info",
                {FakeResponse::Text(500, "backend down"),
                 FakeResponse::Json(200, R"({"ServiceDetailsResult": {"Status": "NPE",
                     "Errors": [{"ErrorCode": "1007"}]}})"),
                 FakeResponse::Text(404, "gone"), FakeResponse::Json(200, "[1, 2")});
  auto client = Client(server);
  const clients::ServicesReply a = client.GetServices("20817");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.text, "backend down");
  EXPECT_TRUE(log.HasWarning(" CM: GetServices http(500) Message: backend down"));
  const clients::ServicesReply b = client.GetServices("20817");
  // The error code arrives as the string "1007" and still becomes the integer status, with no
  // reply kept.
  EXPECT_EQ(b.status, 1007);
  EXPECT_FALSE(b.reply.has_value());
  EXPECT_TRUE(log.HasWarning(" CM: GetServices cmErr(1007) Message: NPE"));
  EXPECT_EQ(client.GetServices("20817").status, 404);
  // The fourth reply is truncated JSON, which gives 800 like the other unreadable replies.
  EXPECT_EQ(client.GetServices("20817").status, 800);
}

TEST(CmClient, InitAltServerFromResolver) {
  LogCapture log;
  clients::CmConfig config;
  bool fail = true;
  // The resolver reads fail by reference, so flipping it later changes the answer given to the
  // same client.
  clients::CmClient client(config, [&](const std::string& host) {
    clients::ResolveResult r;
    EXPECT_EQ(host, base::kVendorGuideHost);
    if (fail) {
      r.error = "Name or service not known";
      return r;
    }
    r.ok = true;
    r.canonical = "lb-7.vendor.example";
    r.addresses = {"203.0.113.7"};
    return r;
  });
  EXPECT_EQ(client.server(), clients::kDefaultServer);
  EXPECT_EQ(client.InitAltServer(), std::nullopt);
  EXPECT_TRUE(log.Has("CM: Error getting default CM server Name or service not known"));
  EXPECT_EQ(client.server(), clients::kDefaultServer);
  // URLs are built from the current server, which stays the default after a failed InitAltServer.
  EXPECT_EQ(client.ServicesUrl("5"), std::string("http://") + clients::kDefaultServer + "/" +
                                         clients::kServiceDetailsPath + "5/info");

  fail = false;
  // On success the server becomes the canonical name, and the log lists the resolved addresses.
  EXPECT_EQ(client.InitAltServer(), "lb-7.vendor.example");
  EXPECT_EQ(client.server(), "lb-7.vendor.example");
  EXPECT_TRUE(log.Has("CM: Defaulting CM server to: lb-7.vendor.example ['203.0.113.7']"));
}

}  // namespace
