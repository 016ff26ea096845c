// Per-program extras of the schedule.
#include "guide/program_extras.hpp"

#include <algorithm>
#include <limits>

#include "guide/description.hpp"

namespace guide {

namespace {

bool ById(const ProgramExtras::Entry& a, const ProgramExtras::Entry& b) {
  return a.program_id.view() < b.program_id.view();
}

// Counts above 65535 are clamped to 65535, the largest a uint16_t field holds.
uint16_t Count16(size_t n) {
  return static_cast<uint16_t>(std::min<size_t>(n, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

int32_t SmallNumber(std::string_view text) {
  // At most nine digits, so the value always fits an int32_t; "07" gives 7, while "", "1e3" and
  // "-2" give kNoNumber.
  if (text.empty() || text.size() > 9) return ProgramExtras::kNoNumber;
  int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ProgramExtras::kNoNumber;
    n = n * 10 + (c - '0');
  }
  return n;
}

void ProgramExtras::Entry::SetDescription(const Text& desc) {
  description_in = desc;
  // A zero size marks the whole of description_in as the description.
  description_at = description_size = 0;
}

bool ProgramExtras::Entry::SetDescription(std::string_view desc, const Text& within) {
  // An empty description cannot be kept as a part, since a zero size already means the whole text.
  const size_t at =
      desc.empty() || desc.size() > UINT16_MAX ? std::string_view::npos : within.view().find(desc);
  if (at == std::string_view::npos || at > UINT16_MAX) return false;
  // `desc` may be a view of the text this entry holds now: only its size is
  // read once that text is let go.
  description_at = static_cast<uint16_t>(at);
  description_size = static_cast<uint16_t>(desc.size());
  description_in = within;
  return true;
}

void ShareDescriptions(std::vector<ProgramExtras::Entry>& entries,
                       const std::vector<Airing>& airings) {
  std::unordered_map<std::string_view, const Text*> copy_of;
  copy_of.reserve(entries.size());
  // try_emplace keeps the first airing's Copy for each program id.
  for (const Airing& a : airings) copy_of.try_emplace(a.ProgramId.view(), &a.Copy);
  for (ProgramExtras::Entry& e : entries) {
    if (e.SharesDescription() || e.description().empty()) continue;
    const auto it = copy_of.find(e.program_id.view());
    // When the description is not found whole in that Copy, SetDescription returns false and the
    // entry keeps its own text unchanged.
    if (it != copy_of.end()) e.SetDescription(e.description(), *it->second);
  }
}

ProgramExtras::ProgramExtras(std::vector<Entry> entries, std::vector<Text> names)
    : entries_(std::move(entries)), names_(std::move(names)) {
  // Find's binary search depends on this order.
  std::sort(entries_.begin(), entries_.end(), ById);
}

const ProgramExtras::Entry* ProgramExtras::Find(std::string_view program_id) const {
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), program_id,
      [](const Entry& e, std::string_view id) { return e.program_id.view() < id; });
  // lower_bound gives the first entry whose id is not below `program_id`; it is a hit only when
  // that id is equal.
  return it != entries_.end() && it->program_id == program_id ? &*it : nullptr;
}

size_t ProgramExtras::ByteSize() const {
  // The vectors are counted at their whole capacity, used or not.
  size_t n = entries_.capacity() * sizeof(Entry) + names_.capacity() * sizeof(Text);
  // The program ids are the airings' own texts. Dates and names are shared:
  // each block is counted once.
  std::vector<std::pair<const void*, size_t>> blocks;
  blocks.reserve(entries_.size() + names_.size());
  for (const Entry& e : entries_) {
    // A description that is a part of the airing's text takes nothing more.
    if (!e.SharesDescription()) n += e.DescriptionBytes();
    if (!e.date.empty()) blocks.emplace_back(e.date.view().data(), e.date.HeapBytes());
  }
  for (const Text& t : names_) {
    if (!t.empty()) blocks.emplace_back(t.view().data(), t.HeapBytes());
  }
  // Sorting puts blocks with the same address next to each other, so the loop below adds each
  // address's bytes once.
  std::sort(blocks.begin(), blocks.end());
  const void* last = nullptr;
  for (const auto& [p, bytes] : blocks) {
    if (p != last) n += bytes;
    last = p;
  }
  return n;
}

void ProgramExtras::Builder::Add(const Text& program_id, const ProgramFacts& f, const Text& copy) {
  // Only the first facts for a program are kept; later calls for the same id, and calls with an
  // empty id, change nothing.
  if (program_id.empty() || seen_.count(program_id.view()) != 0) return;
  Entry e;
  e.program_id = program_id;
  // Dates go through the builder's pool, so equal dates across programs share one text.
  e.date = pool_.Intern(std::string_view(f.air_date.empty() ? f.movie_year : f.air_date));
  // The longer description when there are two; the recorder's text picks by
  // room, the media servers have room for either.
  const std::string& desc = f.long_desc.empty() ? f.short_desc : f.long_desc;
  // Falls back to the description's own text when it is not found whole in `copy`, which includes
  // an empty `copy`.
  if (!e.SetDescription(desc, copy)) e.SetDescription(Text(desc));
  if (f.has_entry) {
    // Without has_entry, season and episode stay kNoNumber.
    e.season = SmallNumber(f.season);
    e.episode = SmallNumber(f.episode);
  }
  // This entry's names are appended to names_ as genres, then cast, then directors, the order in
  // which the Genres, Cast and Directors spans read them.
  e.names_at = static_cast<uint32_t>(names_.size());
  e.genres = Count16(f.genres.size());
  e.cast = Count16(f.cast.size());
  e.directors = Count16(f.directors.size());
  for (const auto* list : {&f.genres, &f.cast, &f.directors}) {
    // The same cap as Count16, so the number of names pushed matches the counts stored above.
    const size_t n = std::min<size_t>(list->size(), std::numeric_limits<uint16_t>::max());
    for (size_t i = 0; i < n; ++i) names_.push_back(pool_.Intern(std::string_view((*list)[i])));
  }
  seen_.emplace(e.program_id.view(), entries_.size());
  entries_.push_back(std::move(e));
}

ProgramExtras ProgramExtras::Builder::Finish() {
  // seen_ and the pool are emptied; the entries keep their texts, and the constructor sorts them
  // by id.
  seen_ = {};
  pool_ = TextPool();
  entries_.shrink_to_fit();
  names_.shrink_to_fit();
  return ProgramExtras(std::move(entries_), std::move(names_));
}

}  // namespace guide
