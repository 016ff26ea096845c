// The guide as an XMLTV document, for the media servers of the house (Plex,
// Jellyfin, Kodi, Channels DVR, Tvheadend, ...): the channel list and the
// schedule the recorders get, with the programs' extras the build kept.
//
// The document is made once per channel list, schedule and icon address and
// kept only as its gzip stream (tens of MB of text become a few MB); a
// request is answered from that stream, or from its decompression for
// clients that do not take gzip.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "guide/records.hpp"

namespace guide {

// "http://<host>:<port>/": where the media servers fetch the channel icons.
std::string XmltvIconBase(std::string_view host, int port);

// The channel id the XMLTV grabbers for Schedules Direct give a station.
std::string XmltvChannelId(int64_t station_id);

// Appends `text` escaped for XML element content (or, with `attribute`, for
// an attribute value in double quotes): the five special characters as
// entities, characters XML does not allow dropped, invalid UTF-8 replaced by
// U+FFFD.
void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute = false);

struct XmltvCounts {
  size_t channels = 0;
  size_t programmes = 0;
};

// Writes the document in pieces of a few hundred KB to `out`. Channels of
// the list come in list order, those with no airing left out; programmes in
// schedule order. Channel icons on this server are given under `icon_base`
// (none when it is empty).
XmltvCounts WriteXmltv(const ServiceList& channels, const ProgramSchedule& sched,
                       std::string_view icon_base,
                       const std::function<void(std::string_view)>& out);

// The whole document as one text.
std::string XmltvText(const ServiceList& channels, const ProgramSchedule& sched,
                      std::string_view icon_base);

// A document as it is kept and served.
struct XmltvDocument {
  std::string gz;   // the gzip stream of the document
  size_t size = 0;  // bytes of the document itself
  XmltvCounts counts;
};

std::shared_ptr<const XmltvDocument> MakeXmltvDocument(const ServiceList& channels,
                                                       const ProgramSchedule& sched,
                                                       std::string_view icon_base);

// The document of the channel list and schedule being served, made on first
// demand and kept until either of them or the icon address changes. Safe to
// use from many threads: one caller makes a document while the others that
// need it wait, and each caller keeps the document it got.
class XmltvExport {
 public:
  std::shared_ptr<const XmltvDocument> Get(const std::shared_ptr<const ServiceList>& channels,
                                           const std::shared_ptr<const ProgramSchedule>& sched,
                                           const std::string& icon_base);

 private:
  bool Holds(const std::shared_ptr<const ServiceList>& channels,
             const std::shared_ptr<const ProgramSchedule>& sched,
             const std::string& icon_base) const;

  std::mutex make_mu_;     // one document is made at a time
  mutable std::mutex mu_;  // guards what follows
  // What the document was made from; weak, so that an old schedule is freed
  // as soon as it is replaced.
  std::weak_ptr<const ServiceList> channels_;
  std::weak_ptr<const ProgramSchedule> sched_;
  std::string icon_base_;
  std::shared_ptr<const XmltvDocument> doc_;
};

}  // namespace guide
