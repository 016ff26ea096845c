// The guide as an XMLTV document, for the media servers of the house (Plex,
// Jellyfin, Kodi, Channels DVR, Tvheadend, ...): the channel list and the
// schedule the recorders get, with the programs' extras the build kept.
//
// The document is made once per channel list, schedule and icon address and
// kept on disk, not in memory: the text (tens of MB) and its gzip stream
// (a few MB) are two files of the program's own in the data folder, which
// the requests send as they are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/util.hpp"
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

// A document as it is kept and served. The files are open and no longer
// named in the folder: a request sends the files of the document it took,
// even while a newer document is made, and their space is given back when
// the last holder lets go.
struct XmltvDocument {
  base::ReadOnlyFile text;  // the document
  base::ReadOnlyFile gz;    // its gzip stream
  XmltvCounts counts;
};

// Makes the document's files in `dir`; null (and `error`) when they cannot
// be written.
std::shared_ptr<const XmltvDocument> MakeXmltvDocument(const ServiceList& channels,
                                                       const ProgramSchedule& sched,
                                                       std::string_view icon_base,
                                                       const std::filesystem::path& dir,
                                                       std::string* error = nullptr);

// The document of the channel list and schedule being served, made on first
// demand and kept until either of them or the icon address changes. Safe to
// use from many threads: one caller makes a document while the others that
// need it wait, and each caller keeps the document it got.
class XmltvExport {
 public:
  // Documents are made in `dir`.
  explicit XmltvExport(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Null (and `error`) when the document cannot be made; the next call tries
  // again.
  std::shared_ptr<const XmltvDocument> Get(const std::shared_ptr<const ServiceList>& channels,
                                           const std::shared_ptr<const ProgramSchedule>& sched,
                                           const std::string& icon_base,
                                           std::string* error = nullptr);

 private:
  bool Holds(const std::shared_ptr<const ServiceList>& channels,
             const std::shared_ptr<const ProgramSchedule>& sched,
             const std::string& icon_base) const;

  const std::filesystem::path dir_;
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
