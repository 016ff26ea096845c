// XMLTV document of the guide.
#include "guide/xmltv.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/gzip.hpp"
#include "guide/icons.hpp"
#include "guide/program_extras.hpp"

namespace guide {

namespace {

// The document goes out in pieces of about this size.
constexpr size_t kPiece = 256 * 1024;
// libdeflate level of the kept gzip copy. On the 47 MB document of a
// 60-channel, 21-day guide, level 1 takes 0.13 s for 7.5 MB here, level 3
// 0.22 s for 7.1 MB (zlib's level 1: 0.23 s for 8.4 MB); the time is what
// the first media server waits for after each build.
constexpr int kGzipLevel = 1;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
    "<tv source-info-url=\"https://www.schedulesdirect.org/\" source-info-name=\"Schedules "
    "Direct\" generator-info-name=\"Tovo\">\n";
constexpr std::string_view kTail = "</tv>\n";

// What an ASCII byte becomes in XML text.
enum ByteClass : uint8_t { kCopy, kEscape, kDrop };

constexpr std::array<uint8_t, 128> ByteClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kDrop;
  t['\t'] = t['\n'] = t['\r'] = kCopy;
  t['&'] = t['<'] = t['>'] = t['"'] = kEscape;
  return t;
}
constexpr std::array<uint8_t, 128> kByteClass = ByteClasses();

bool Continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `i` (2..4), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Continuation(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !Continuation(b(1)) || !Continuation(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !Continuation(b(1)) || !Continuation(b(2)) || !Continuation(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Whether a well-formed sequence is a character XML forbids or that only a
// mis-encoded text holds: the C1 controls and U+FFFE, U+FFFF.
bool UnwantedSequence(std::string_view seq) {
  const auto c0 = static_cast<unsigned char>(seq[0]);
  const auto c1 = static_cast<unsigned char>(seq[1]);
  if (c0 == 0xC2 && c1 < 0xA0) return true;
  if (c0 == 0xEF && c1 == 0xBF && seq.size() == 3) {
    const auto c2 = static_cast<unsigned char>(seq[2]);
    return c2 == 0xBE || c2 == 0xBF;
  }
  return false;
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// "2020-11-11" -> "20201111", "1994" -> "1994"; empty when it is neither.
std::string XmltvDate(std::string_view d) {
  const auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (d[i] < '0' || d[i] > '9') return false;
    }
    return true;
  };
  if (d.size() == 4 && digits(0, 4)) return std::string(d);
  if (d.size() == 10 && d[4] == '-' && d[7] == '-' && digits(0, 4) && digits(5, 2) &&
      digits(8, 2)) {
    return fmt::format("{}{}{}", d.substr(0, 4), d.substr(5, 2), d.substr(8, 2));
  }
  return {};
}

// The episode title in the airing's recorder form "\"Pilot.\"  " as given.
std::string_view PlainEpisodeTitle(std::string_view t) {
  if (t.size() >= 5 && t.front() == '"' && t.ends_with(".\"  ")) return t.substr(1, t.size() - 5);
  return t;
}

// "TVPG" -> "TV-PG": the US parental rating as the media servers spell it.
std::string VchipValue(std::string_view code) {
  if (code.size() > 2 && code.starts_with("TV") && code[2] != '-') {
    return "TV-" + std::string(code.substr(2));
  }
  return std::string(code);
}

// "EP012345670089" -> "EP01234567.0089".
std::string DdProgId(std::string_view id) {
  if (id.size() == 14) return fmt::format("{}.{}", id.substr(0, 10), id.substr(10));
  return std::string(id);
}

// Writes "YYYYMMDDhhmmss +0000" for seconds since the epoch; the date part
// is worked out once per day.
class TimeText {
 public:
  void Append(std::string& out, int64_t secs) {
    const int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    if (day != day_) {
      day_ = day;
      const date::year_month_day ymd{date::sys_days(date::days(day))};
      date_ = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    }
    const int64_t s = secs - day * 86400;
    char hms[6];
    const int64_t parts[3] = {s / 3600, s / 60 % 60, s % 60};
    for (int i = 0; i < 3; ++i) {
      hms[2 * i] = static_cast<char>('0' + parts[i] / 10);
      hms[2 * i + 1] = static_cast<char>('0' + parts[i] % 10);
    }
    out += date_;
    out.append(hms, 6);
    out += " +0000";
  }

 private:
  int64_t day_ = INT64_MIN;
  std::string date_;
};

// One channel of the document.
struct ExportChannel {
  const ChannelRecord* record = nullptr;
  std::string id;
  size_t airings = 0;
};

class Writer {
 public:
  Writer(const ServiceList& channels, const ProgramSchedule& sched, std::string_view icon_base,
         const std::function<void(std::string_view)>& out)
      : list_(channels), sched_(sched), icon_base_(icon_base), out_(out) {
    buf_.reserve(kPiece + 64 * 1024);
  }

  XmltvCounts Run() {
    MatchChannels();
    buf_ += kHead;
    for (const ExportChannel& ch : channels_) {
      if (ch.airings > 0) Channel(ch);
    }
    for (size_t i = 0; i < sched_.size(); ++i) {
      if (const size_t ch = ChannelOf(i); ch != kNone) Programme(i, channels_[ch]);
      if (buf_.size() >= kPiece) Flush();
    }
    buf_ += kTail;
    Flush();
    return counts_;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The channel an airing belongs to: the list's channel with its number
  // and station; kNone when the list has no such channel, or the airing no
  // readable start.
  size_t ChannelOf(size_t i) const {
    const Airing& a = sched_[i];
    if (!a.channel || sched_.StartSecs(i) == 0) return kNone;
    const auto it = by_number_.find(a.channel->Channel);
    if (it == by_number_.end()) return kNone;
    return channels_[it->second].record->SourceId == a.channel->SourceId ? it->second : kNone;
  }

  // The extras of a program. A hash table made once per document: a search
  // of the sorted entries for each of tens of thousands of airings costs a
  // cache miss at every step.
  const ProgramExtras::Entry* ExtrasOf(std::string_view program_id) {
    if (extras_by_id_.empty() && !sched_.extras().empty()) {
      extras_by_id_.reserve(sched_.extras().size());
      for (const auto& e : sched_.extras().entries())
        extras_by_id_.emplace(e.program_id.view(), &e);
    }
    const auto it = extras_by_id_.find(program_id);
    return it == extras_by_id_.end() ? nullptr : it->second;
  }

  // Gives every channel of the list its id and counts its airings.
  void MatchChannels() {
    channels_.reserve(list_.size());
    std::unordered_set<std::string> ids;
    for (const ChannelRecord& rec : list_) {
      ExportChannel ch;
      ch.record = &rec;
      const int64_t station = rec.ScheduleId.value_or(rec.SourceId);
      // A channel that shows another station's schedule, or a station the
      // list holds twice, is told apart by its position.
      ch.id = station == rec.SourceId ? XmltvChannelId(station) : std::string();
      if (ch.id.empty() || ids.count(ch.id) != 0) {
        ch.id = fmt::format("I{}.{}.json.schedulesdirect.org", station, rec.Order);
      }
      ids.insert(ch.id);
      by_number_.emplace(rec.Channel, channels_.size());
      channels_.push_back(std::move(ch));
    }
    for (size_t i = 0; i < sched_.size(); ++i) {
      if (const size_t ch = ChannelOf(i); ch != kNone) ++channels_[ch].airings;
    }
  }

  void Flush() {
    if (buf_.empty()) return;
    out_(buf_);
    buf_.clear();
  }

  void Escaped(std::string_view s) { AppendXmlEscaped(buf_, s); }
  void Attr(std::string_view s) { AppendXmlEscaped(buf_, s, true); }

  // <name>text</name> on a line of its own; left out when the escaped text
  // is blank.
  void Element(std::string_view indent, std::string_view name, std::string_view text) {
    const size_t mark = buf_.size();
    buf_ += indent;
    buf_ += '<';
    buf_ += name;
    buf_ += '>';
    const size_t from = buf_.size();
    Escaped(text);
    if (Blank(std::string_view(buf_).substr(from))) {
      buf_.resize(mark);
      return;
    }
    buf_ += "</";
    buf_ += name;
    buf_ += ">\n";
  }

  void Channel(const ExportChannel& ch) {
    const ChannelRecord& r = *ch.record;
    buf_ += "  <channel id=\"";
    Attr(ch.id);
    buf_ += "\">\n";
    const size_t names = buf_.size();
    Element("    ", "display-name", r.Channel);
    Element("    ", "display-name", r.DisplayName);
    if (r.FullName) Element("    ", "display-name", *r.FullName);
    Element("    ", "display-name", r.Channel + " " + r.DisplayName);
    if (buf_.size() == names) Element("    ", "display-name", ch.id);  // one is required
    if (const std::string icon = IconAddress(r); !icon.empty()) {
      buf_ += "    <icon src=\"";
      Attr(icon);
      buf_ += "\"/>\n";
    }
    buf_ += "  </channel>\n";
    ++counts_.channels;
  }

  // The channel's icon: an address on the vendor's guide host is one that
  // this server answers, given under `icon_base_`; any other is given as it is.
  std::string IconAddress(const ChannelRecord& r) const {
    if (r.ChannelImages.empty()) return {};
    const std::string& url = r.ChannelImages.front().ImageUrl;
    const std::string vendor = IconBase();
    if (url.starts_with(vendor)) {
      if (icon_base_.empty()) return {};
      return std::string(icon_base_) + url.substr(vendor.size());
    }
    return url;
  }

  void Programme(size_t i, const ExportChannel& ch) {
    const Airing& a = sched_[i];
    const int64_t start = sched_.StartSecs(i);
    const ProgramExtras::Entry* x = ExtrasOf(a.ProgramId);
    const ProgramExtras& extras = sched_.extras();

    buf_ += "  <programme start=\"";
    times_.Append(buf_, start);
    buf_ += "\" stop=\"";
    times_.Append(buf_, start + std::max<int64_t>(a.Duration, 0) * 60);
    buf_ += "\" channel=\"";
    Attr(ch.id);
    buf_ += "\">\n";

    const size_t title_at = buf_.size();
    Element("    ", "title", a.Title);
    if (buf_.size() == title_at) Element("    ", "title", a.ProgramId);  // one is required
    if (buf_.size() == title_at) Element("    ", "title", "?");
    Element("    ", "sub-title", PlainEpisodeTitle(a.EpisodeTitle));
    if (x) Element("    ", "desc", x->description());

    if (x && x->cast + x->directors > 0) {
      const size_t mark = buf_.size();
      buf_ += "    <credits>\n";
      const size_t from = buf_.size();
      for (const guide::Text& name : extras.Directors(*x)) Element("      ", "director", name);
      for (const guide::Text& name : extras.Cast(*x)) Element("      ", "actor", name);
      if (buf_.size() == from) {
        buf_.resize(mark);
      } else {
        buf_ += "    </credits>\n";
      }
    }
    const std::string date = x ? XmltvDate(x->date) : std::string();
    if (!date.empty()) Element("    ", "date", date);
    if (x) {
      for (const guide::Text& genre : extras.Genres(*x)) Element("    ", "category", genre);
    }

    if (x) EpisodeNumbers(*x);
    if (!a.ProgramId.empty()) {
      buf_ += "    <episode-num system=\"dd_progid\">";
      Escaped(DdProgId(a.ProgramId));
      buf_ += "</episode-num>\n";
    }
    if (a.HD) buf_ += "    <video>\n      <quality>HDTV</quality>\n    </video>\n";
    if (a.Stereo) buf_ += "    <audio>\n      <stereo>stereo</stereo>\n    </audio>\n";
    if (a.AiringType == "New") {
      buf_ += "    <new/>\n";
    } else if (date.size() == 8) {
      buf_ += "    <previously-shown start=\"" + date + "\"/>\n";
    } else {
      buf_ += "    <previously-shown/>\n";
    }
    if (a.CC) buf_ += "    <subtitles type=\"teletext\"/>\n";
    if (a.TVRating && !a.TVRating->empty() && *a.TVRating != "None") {
      buf_ += "    <rating system=\"VCHIP\">\n      <value>";
      Escaped(VchipValue(*a.TVRating));
      buf_ += "</value>\n    </rating>\n";
    }
    buf_ += "  </programme>\n";
    ++counts_.programmes;
  }

  // xmltv_ns counts from zero: the first episode of the first season is
  // "0.0."; a season 0 (no season) or an unknown part stays empty.
  void EpisodeNumbers(const ProgramExtras::Entry& x) {
    const bool season = x.season >= 1;
    const bool episode = x.episode >= 1;
    if (!season && !episode) return;
    buf_ += "    <episode-num system=\"xmltv_ns\">";
    if (season) buf_ += std::to_string(x.season - 1);
    buf_ += '.';
    if (episode) buf_ += std::to_string(x.episode - 1);
    buf_ += ".</episode-num>\n";
    buf_ += "    <episode-num system=\"onscreen\">";
    if (season) buf_ += "S" + std::to_string(x.season);
    if (season && episode) buf_ += ' ';
    if (episode) buf_ += "E" + std::to_string(x.episode);
    buf_ += "</episode-num>\n";
  }

  const ServiceList& list_;
  const ProgramSchedule& sched_;
  const std::string_view icon_base_;
  const std::function<void(std::string_view)>& out_;
  std::vector<ExportChannel> channels_;
  std::unordered_map<std::string, size_t> by_number_;  // channel number -> channels_
  std::unordered_map<std::string_view, const ProgramExtras::Entry*> extras_by_id_;
  std::string buf_;
  TimeText times_;
  XmltvCounts counts_;
};

}  // namespace

std::string XmltvIconBase(std::string_view host, int port) {
  return fmt::format("http://{}:{}/", host, port);
}

std::string XmltvChannelId(int64_t station_id) {
  return fmt::format("I{}.json.schedulesdirect.org", station_id);
}

void AppendXmlEscaped(std::string& out, std::string_view s, bool attribute) {
  size_t run = 0;  // start of the bytes to copy as they are
  size_t i = 0;
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const uint8_t cls = kByteClass[c];
      if (cls == kCopy || (c == '"' && !attribute)) {
        ++i;
        continue;
      }
      flush();
      if (cls == kEscape) {
        switch (c) {
          case '&':
            out += "&amp;";
            break;
          case '<':
            out += "&lt;";
            break;
          case '>':
            out += "&gt;";
            break;
          default:
            out += "&quot;";
        }
      }
      run = ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    if (n != 0 && !UnwantedSequence(s.substr(i, n))) {
      i += n;
      continue;
    }
    flush();
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      ++i;
    } else {
      i += n;
    }
    run = i;
  }
  flush();
}

XmltvCounts WriteXmltv(const ServiceList& channels, const ProgramSchedule& sched,
                       std::string_view icon_base,
                       const std::function<void(std::string_view)>& out) {
  return Writer(channels, sched, icon_base, out).Run();
}

std::string XmltvText(const ServiceList& channels, const ProgramSchedule& sched,
                      std::string_view icon_base) {
  std::string text;
  WriteXmltv(channels, sched, icon_base, [&](std::string_view piece) { text += piece; });
  return text;
}

std::shared_ptr<const XmltvDocument> MakeXmltvDocument(const ServiceList& channels,
                                                       const ProgramSchedule& sched,
                                                       std::string_view icon_base,
                                                       const std::filesystem::path& dir,
                                                       std::string* error) {
  const auto fail = [&](std::string_view what) {
    if (error) *error = fmt::format("{} in {}: {}", what, dir.string(), std::strerror(errno));
    return nullptr;
  };
  // Each file is closed by its holder, also on the way out of a failure.
  base::ReadOnlyFile text(base::AnonymousFile(dir), 0);
  if (text.fd() < 0) return fail("cannot make a file");
  base::ReadOnlyFile gz(base::AnonymousFile(dir), 0);
  if (gz.fd() < 0) return fail("cannot make a file");
  // The text goes to its file as it is written; the gzip stream is made
  // from the file in one go (libdeflate takes half of zlib's time here).
  uint64_t text_size = 0, gz_size = 0;
  bool written = true;
  const XmltvCounts counts = WriteXmltv(channels, sched, icon_base, [&](std::string_view piece) {
    text_size += piece.size();
    written = written && base::WriteAll(text.fd(), piece);
  });
  if (!written) return fail("cannot write the XMLTV document");
  auto doc = std::make_shared<XmltvDocument>();
  doc->text = base::ReadOnlyFile(text.Release(), text_size);
  doc->counts = counts;
  bool zipped = false;
  if (!doc->text.WithMapped([&](std::string_view all) {
        zipped = base::GzipCompressTo(all, kGzipLevel, [&](std::string_view stream) {
          gz_size = stream.size();
          return base::WriteAll(gz.fd(), stream);
        });
      }) ||
      !zipped) {
    return fail("cannot write the gzip copy of the XMLTV document");
  }
  doc->gz = base::ReadOnlyFile(gz.Release(), gz_size);
  return doc;
}

bool XmltvExport::Holds(const std::shared_ptr<const ServiceList>& channels,
                        const std::shared_ptr<const ProgramSchedule>& sched,
                        const std::string& icon_base) const {
  // Owner comparison: a weak pointer keeps its control block, so a new
  // schedule at the old one's address is never taken for it.
  const auto same = [](const auto& weak, const auto& shared) {
    return !weak.owner_before(shared) && !shared.owner_before(weak);
  };
  return doc_ && same(channels_, channels) && same(sched_, sched) && icon_base_ == icon_base;
}

std::shared_ptr<const XmltvDocument> XmltvExport::Get(
    const std::shared_ptr<const ServiceList>& channels,
    const std::shared_ptr<const ProgramSchedule>& sched, const std::string& icon_base,
    std::string* error) {
  {
    std::lock_guard lk(mu_);
    if (Holds(channels, sched, icon_base)) return doc_;
  }
  std::lock_guard make(make_mu_);
  std::shared_ptr<const XmltvDocument> old;
  {
    std::lock_guard lk(mu_);
    // Another caller may have made it meanwhile.
    if (Holds(channels, sched, icon_base)) return doc_;
    // The old document goes before the new one is made, unless a request
    // still sends it.
    old = std::move(doc_);
  }
  old.reset();
  auto doc = MakeXmltvDocument(*channels, *sched, icon_base, dir_, error);
  if (!doc) return nullptr;
  std::lock_guard lk(mu_);
  channels_ = channels;
  sched_ = sched;
  icon_base_ = icon_base;
  doc_ = doc;
  return doc;
}

}  // namespace guide
