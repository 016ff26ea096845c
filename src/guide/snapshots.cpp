// Snapshot encodings of the guide data.
#include "guide/snapshots.hpp"

#include <unordered_map>

#include "guide/program_extras.hpp"

namespace base {

namespace {

// An optional value is written as a presence flag and then, only when present, the value. The
// reader below mirrors this layout exactly, so the two must change together.
void OptI64(base::SnapWriter& w, const std::optional<int64_t>& v) {
  w.Bool(v.has_value());
  if (v) w.I64(*v);
}

std::optional<int64_t> OptI64(base::SnapReader& r) {
  if (!r.Bool()) return std::nullopt;
  return r.I64();
}

// An all-ones channel number marks an airing without a channel pointer. Decode tests for it before
// bounds-checking the index against the channel table.
constexpr uint32_t kNoChannel = 0xFFFFFFFFu;
// An all-ones text number marks a missing TVRating in the eighth text slot of an airing.
constexpr uint32_t kNoText = 0xFFFFFFFFu;
// ProgramId, Title, Copy, AiringTime, AiringType, EpisodeTitle, HDLevel, TVRating
constexpr size_t kTextsPerAiring = 8;

}  // namespace

namespace {

// The section of the programs' extras. Its texts continue the numbering of
// the airings' text table: the new ones follow, and program ids and other
// texts the airings have are referred to where they stand.
template <class TextNumber>
void EncodeExtras(const guide::ProgramExtras& x, std::vector<std::string_view>& texts,
                  size_t airing_texts, TextNumber& text_number, base::SnapWriter& w) {
  // References are gathered in the order they are written later: program id, date and description
  // for each entry, then one per name. Calling text_number here appends any new texts to `texts`,
  // so this pass has to finish before those texts are written.
  std::vector<uint32_t> refs;
  refs.reserve(x.size() * 3 + x.names().size());
  for (const auto& e : x.entries()) {
    refs.push_back(text_number(e.program_id.view()));
    refs.push_back(text_number(e.date.view()));
    refs.push_back(text_number(e.description()));
  }
  for (const guide::Text& t : x.names()) refs.push_back(text_number(t));
  // Only the texts added after the airings' texts are written. Decode appends them to its table,
  // so the numbering continues: with 50 airing texts and 5 new ones, the new ones are numbers 50
  // to 54.
  w.U64(texts.size() - airing_texts);
  for (size_t i = airing_texts; i < texts.size(); ++i) w.Str(texts[i]);
  // The cursor walks `refs` in the order they were pushed: three per entry, then one per name.
  const uint32_t* ref = refs.data();
  w.U64(x.size());
  for (const auto& e : x.entries()) {
    for (int i = 0; i < 3; ++i) w.U32(*ref++);
    w.U32(static_cast<uint32_t>(e.season));
    w.U32(static_cast<uint32_t>(e.episode));
    w.U32(e.names_at);
    // Genres go in the low 16 bits and cast in the high 16 bits. For example, 3 genres and 12 cast
    // members give 0x000C0003, which the decoder splits again with a mask and a shift.
    w.U32(static_cast<uint32_t>(e.genres) | static_cast<uint32_t>(e.cast) << 16);
    w.U32(e.directors);
  }
  w.U64(x.names().size());
  for (size_t i = 0; i < x.names().size(); ++i) w.U32(*ref++);
}

// Reads the section into the text table `texts` of the airings, which it extends.
std::shared_ptr<const guide::ProgramExtras> DecodeExtras(std::vector<guide::Text>& texts,
                                                         const std::vector<guide::Airing>& airings,
                                                         base::SnapReader& r) {
  // Count is given the fewest bytes one item takes. A text needs at least 4 bytes, and an entry is
  // eight U32 values, which is 32 bytes.
  const size_t more = r.Count(4);
  texts.reserve(texts.size() + more);
  for (size_t i = 0; i < more; ++i) texts.emplace_back(r.StrView());
  // References are checked against the extended table, so they may name an airing text or one of
  // the new texts.
  const auto text = [&](uint32_t n) -> const guide::Text& {
    if (n >= texts.size()) throw base::SnapshotError("program extras refer to an unknown text");
    return texts[n];
  };
  // Seasons and episodes were written as signed values cast to U32. Casting back restores negative
  // values, and anything below kNoNumber is rejected.
  const auto number = [](uint32_t v) {
    const auto n = static_cast<int32_t>(v);
    if (n < guide::ProgramExtras::kNoNumber) throw base::SnapshotError("bad season or episode");
    return n;
  };
  std::vector<guide::ProgramExtras::Entry> entries(r.Count(8 * 4));
  for (auto& e : entries) {
    e.program_id = text(r.U32());
    e.date = text(r.U32());
    e.SetDescription(text(r.U32()));
    e.season = number(r.U32());
    e.episode = number(r.U32());
    // names_at is the first index into `names` for this entry. It is checked at the end, once all
    // names have been read.
    e.names_at = r.U32();
    const uint32_t counts = r.U32();
    e.genres = static_cast<uint16_t>(counts & 0xFFFF);
    e.cast = static_cast<uint16_t>(counts >> 16);
    const uint32_t directors = r.U32();
    // Unlike the packed genre and cast counts, directors take a whole U32, so the value is
    // range-checked before it is narrowed to 16 bits.
    if (directors > 0xFFFF) throw base::SnapshotError("bad name count");
    e.directors = static_cast<uint16_t>(directors);
  }
  std::vector<guide::Text> names(r.Count(4));
  for (auto& n : names) n = text(r.U32());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The sum is taken in 64 bits so that a huge names_at cannot wrap past the check. In 32 bits,
    // 0xFFFFFFF0 plus 0x20 would wrap to 0x10.
    if (uint64_t{e.names_at} + e.genres + e.cast + e.directors > names.size()) {
      throw base::SnapshotError("program extras refer to unknown names");
    }
    // Program ids must rise strictly, so a duplicate id also fails this check.
    if (i > 0 && !(entries[i - 1].program_id.view() < e.program_id.view())) {
      throw base::SnapshotError("program extras out of order");
    }
  }
  // A description that stands in the airing's text is kept as part of it,
  // as the build keeps it.
  guide::ShareDescriptions(entries, airings);
  return std::make_shared<const guide::ProgramExtras>(std::move(entries), std::move(names));
}

}  // namespace

void SnapshotCodec<guide::ServiceList>::Encode(const guide::ServiceList& list,
                                               base::SnapWriter& w) {
  // Decode reads the fields in this same order, so any field added or moved must change both
  // sides.
  w.U64(list.size());
  for (const auto& c : list) {
    w.I64(c.SourceId);
    w.Str(c.Channel);
    w.Str(c.CallLetters);
    w.Str(c.DisplayName);
    w.OptStr(c.FullName);
    w.Str(c.VirtualChannelNumber);
    w.Str(c.SDLineupName);
    w.I64(c.Affiliation);
    w.I64(c.ParentNetworkId);
    w.Bool(c.IconAvailable);
    w.I64(c.Order);
    w.I64(c.ChannelLocation);
    w.U64(c.ChannelImages.size());
    for (const auto& img : c.ChannelImages) {
      w.Str(img.ImageUrl);
      w.I64(img.ObjectId);
    }
    OptI64(w, c.ScheduleId);
  }
}

guide::ServiceList SnapshotCodec<guide::ServiceList>::Decode(base::SnapReader& r) {
  // 40 is the fewest bytes one channel record takes. The list is sized up front and each record is
  // filled in place.
  guide::ServiceList list(r.Count(40));
  for (auto& c : list) {
    c.SourceId = r.I64();
    c.Channel = r.Str();
    c.CallLetters = r.Str();
    c.DisplayName = r.Str();
    c.FullName = r.OptStr();
    c.VirtualChannelNumber = r.Str();
    c.SDLineupName = r.Str();
    c.Affiliation = r.I64();
    c.ParentNetworkId = r.I64();
    c.IconAvailable = r.Bool();
    c.Order = r.I64();
    c.ChannelLocation = r.I64();
    c.ChannelImages.resize(r.Count(12));
    for (auto& img : c.ChannelImages) {
      img.ImageUrl = r.Str();
      img.ObjectId = r.I64();
    }
    c.ScheduleId = OptI64(r);
  }
  return list;
}

void SnapshotCodec<guide::ProgramSchedule>::Encode(const guide::ProgramSchedule& s,
                                                   base::SnapWriter& w) {
  // The channel fields are shared by the airings of a channel: write each
  // channel once and refer to it by number.
  std::unordered_map<const guide::AiringChannel*, uint32_t> numbers;
  // Channels are told apart by pointer, not by content. Two separate objects with equal fields are
  // written twice, and the first one seen gets number 0.
  std::vector<const guide::AiringChannel*> channels;
  // Likewise every distinct text (descriptions repeat across airings).
  std::unordered_map<std::string_view, uint32_t> text_numbers;
  std::vector<std::string_view> texts;
  // try_emplace hands out the next number only the first time a text is seen; repeats get the
  // number they already have. The keys are views into the schedule's own texts, which stay alive
  // for the whole call.
  const auto text_number = [&](std::string_view t) {
    const auto [it, fresh] = text_numbers.try_emplace(t, texts.size());
    if (fresh) texts.push_back(t);
    return it->second;
  };
  std::vector<uint32_t> refs;
  refs.reserve(s.size() * kTextsPerAiring);
  for (const auto& a : s.airings()) {
    // emplace reports success only for a pointer not yet numbered, so each channel is appended
    // once.
    if (a.channel && numbers.emplace(a.channel.get(), channels.size()).second) {
      channels.push_back(a.channel.get());
    }
    for (const guide::Text* t : {&a.ProgramId, &a.Title, &a.Copy, &a.AiringTime, &a.AiringType,
                                 &a.EpisodeTitle, &a.HDLevel}) {
      refs.push_back(text_number(*t));
    }
    refs.push_back(a.TVRating ? text_number(*a.TVRating) : kNoText);
  }
  // This marks where the extras' own texts begin in the shared table.
  const size_t airing_texts = texts.size();
  w.U64(channels.size());
  for (const auto* c : channels) {
    w.I64(c->SourceId);
    w.I64(c->ParentNetworkId);
    w.Str(c->Channel);
    w.Str(c->CallLetters);
    w.Str(c->SourceDisplayName);
    w.OptStr(c->SourceLongName);
  }
  w.U64(texts.size());
  for (const auto t : texts) w.Str(t);
  w.U64(s.size());
  const uint32_t* ref = refs.data();
  for (const auto& a : s.airings()) {
    // at() finds every channel here, because the first pass numbered each non-null channel
    // pointer.
    w.U32(a.channel ? numbers.at(a.channel.get()) : kNoChannel);
    w.I64(a.ServiceId);
    w.I64(a.Duration);
    // Five flags are packed into one byte. For example, CC and HD set gives 0x11, and Decode
    // rejects any byte above 0x1F.
    w.U8(static_cast<uint8_t>(a.CC | a.Stereo << 1 | a.SAP << 2 | a.DVS << 3 | a.HD << 4));
    for (size_t i = 0; i < kTextsPerAiring; ++i) w.U32(*ref++);
  }
  // The extras receive the same text_number, so a text the airings already have is referred to by
  // its existing number instead of being written again.
  EncodeExtras(s.extras(), texts, airing_texts, text_number, w);
}

guide::ProgramSchedule SnapshotCodec<guide::ProgramSchedule>::Decode(base::SnapReader& r,
                                                                     uint32_t version) {
  // Each decoded channel is shared by every airing that names it, which restores the sharing
  // Encode collapsed to numbers.
  std::vector<std::shared_ptr<const guide::AiringChannel>> channels(r.Count(32));
  for (auto& c : channels) {
    auto ch = std::make_shared<guide::AiringChannel>();
    ch->SourceId = r.I64();
    ch->ParentNetworkId = r.I64();
    ch->Channel = r.Str();
    ch->CallLetters = r.Str();
    ch->SourceDisplayName = r.Str();
    ch->SourceLongName = r.OptStr();
    c = std::move(ch);
  }
  // Each distinct text becomes one shared block; the airings refer to them.
  std::vector<guide::Text> texts(r.Count(4));
  for (auto& t : texts) t = guide::Text(r.StrView());
  const size_t airing_texts = texts.size();
  const auto text = [&](uint32_t n) -> const guide::Text& {
    // The bound is airing_texts rather than texts.size(), because airings may only refer to the
    // texts written before them, even after the extras extend the table.
    if (n >= airing_texts) throw base::SnapshotError("airing refers to an unknown text");
    return texts[n];
  };
  // An airing takes at least 53 bytes: the channel number (4), ServiceId (8), Duration (8), the
  // flags (1) and eight text numbers (32).
  const size_t count = r.Count(4 + 8 + 8 + 1 + 4 * kTextsPerAiring);
  std::vector<guide::Airing> airings;
  airings.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    guide::Airing& a = airings.emplace_back();
    const uint32_t n = r.U32();
    if (n != kNoChannel) {
      if (n >= channels.size()) throw base::SnapshotError("airing refers to an unknown channel");
      a.channel = channels[n];
    }
    a.ServiceId = r.I64();
    a.Duration = r.I64();
    const uint8_t flags = r.U8();
    if (flags > 0x1F) throw base::SnapshotError("bad airing flags");
    a.CC = flags & 1;
    a.Stereo = flags & 2;
    a.SAP = flags & 4;
    a.DVS = flags & 8;
    a.HD = flags & 16;
    for (guide::Text* t : {&a.ProgramId, &a.Title, &a.Copy, &a.AiringTime, &a.AiringType,
                           &a.EpisodeTitle, &a.HDLevel}) {
      *t = text(r.U32());
    }
    const uint32_t rating = r.U32();
    if (rating == kNoText) {
      a.TVRating = std::nullopt;
    } else {
      a.TVRating = text(rating);
    }
  }
  std::shared_ptr<const guide::ProgramExtras> extras;
  // Snapshots older than version 3 have no extras section, so `extras` stays null for them.
  if (version >= 3) extras = DecodeExtras(texts, airings, r);
  return guide::ProgramSchedule(std::move(airings), std::move(extras), false);
}

void SnapshotCodec<guide::ProgramCache>::Encode(const guide::ProgramCache& c, base::SnapWriter& w) {
  const auto entries = c.Entries();
  w.U64(entries.size());
  for (const auto& [id, e] : entries) {
    w.Str(id);
    w.Str(e.details);
    w.Str(e.md5);
    // Times are stored as microseconds since the epoch; any finer part is truncated by
    // duration_cast.
    w.I64(std::chrono::duration_cast<std::chrono::microseconds>(e.last_accessed.time_since_epoch())
              .count());
  }
}

guide::ProgramCache SnapshotCodec<guide::ProgramCache>::Decode(base::SnapReader& r) {
  guide::ProgramCache::Map entries;
  const size_t n = r.Count(20);
  for (size_t i = 0; i < n; ++i) {
    std::string id = r.Str();
    guide::ProgramCache::Entry e;
    e.details = r.Str();
    e.md5 = r.Str();
    // Microseconds since the epoch; beyond what the clock holds the file is damaged.
    const int64_t micros = r.I64();
    // This is the largest clock duration expressed in microseconds. Checking against it keeps the
    // conversion back to clock ticks from overflowing.
    constexpr int64_t kMaxMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
    if (micros > kMaxMicros || micros < -kMaxMicros)
      throw base::SnapshotError("bad last-used time");
    e.last_accessed = base::TimePoint(
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
    // The ids were saved in order: each one goes at the end.
    const size_t before = entries.size();
    // A repeated id leaves the size unchanged, which is how a duplicate is detected.
    entries.emplace_hint(entries.end(), std::move(id), std::move(e));
    if (entries.size() == before) throw base::SnapshotError("program id saved twice");
  }
  guide::ProgramCache cache;
  cache.ReplaceAll(std::move(entries));
  return cache;
}

}  // namespace base
