// The XMLTV routes for the media servers: GET and HEAD of "/xmltv.xml"
// (gzip-encoded when the client takes it) and "/xmltv.xml.gz" (the gzip
// file itself).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http_types.hpp"
#include "guide/guide_data.hpp"

namespace guide {

inline constexpr std::string_view kXmltvPath = "/xmltv.xml";
inline constexpr std::string_view kXmltvGzPath = "/xmltv.xml.gz";

struct XmltvRouteDeps {
  GuideData* data = nullptr;
  // This server's address as the network sees it (the Tovo_IP setting); the
  // request's Host names it when this is empty.
  std::function<std::string()> server_ip;
  int port = 80;
};

// Whether an Accept-Encoding value accepts gzip (a "gzip", "x-gzip" or "*"
// entry without q=0).
bool AcceptsGzip(std::string_view accept_encoding);

// Answers GET and HEAD of kXmltvPath and kXmltvGzPath.
void HandleXmltv(const base::HttpRequest& req, base::HttpReply& reply, const XmltvRouteDeps& deps);

}  // namespace guide
