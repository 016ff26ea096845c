// What the schedule keeps of each program's details beyond what its airing
// records carry, for the guide the media servers read (XMLTV): the program's
// date, its plain description, season and episode numbers, genres, cast and
// directors. One entry per program, not per airing; equal texts (dates,
// genres, names) share their storage, and a description that stands whole
// in the airing's recorder text (`Copy`) is kept as a part of that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guide/records.hpp"

namespace guide {

struct ProgramFacts;

class ProgramExtras {
 public:
  // A season or episode number the details do not give.
  static constexpr int32_t kNoNumber = -1;

  struct Entry {
    Text program_id;
    Text date;                    // originalAirDate ("2020-11-11"), else the movie's year ("1994")
    int32_t season = kNoNumber;   // as the details count: 1 is the first season
    int32_t episode = kNoNumber;  // 1 is the first episode
    uint32_t names_at = 0;        // first of its names: genres, then cast, then directors
    uint16_t genres = 0;
    uint16_t cast = 0;
    uint16_t directors = 0;

    // The longest description the details have, as given.
    std::string_view description() const {
      const std::string_view all = description_in.view();
      return description_size == 0 ? all : all.substr(description_at, description_size);
    }
    void SetDescription(const Text& desc);
    // Keeps `desc` as the part of `within` where it stands whole; false (and
    // nothing changed) when it does not.
    bool SetDescription(std::string_view desc, const Text& within);
    // Whether the description is a part of another text.
    bool SharesDescription() const { return description_size != 0; }
    // Bytes of the heap block the description is kept in.
    size_t DescriptionBytes() const { return description_in.HeapBytes(); }

   private:
    Text description_in;  // the description, or the text it is a part of
    // The part of description_in that is the description; a zero size means
    // all of it.
    uint16_t description_at = 0;
    uint16_t description_size = 0;
  };

  ProgramExtras() = default;
  // Takes entries and the names they refer to; the entries are sorted by
  // program id here.
  ProgramExtras(std::vector<Entry> entries, std::vector<Text> names);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<Text>& names() const { return names_; }

  // The entry of a program, or null.
  const Entry* Find(std::string_view program_id) const;
  std::span<const Text> Genres(const Entry& e) const { return Names(e, 0, e.genres); }
  std::span<const Text> Cast(const Entry& e) const { return Names(e, e.genres, e.cast); }
  std::span<const Text> Directors(const Entry& e) const {
    return Names(e, e.genres + e.cast, e.directors);
  }

  // Estimated bytes held (entries, names and their texts; a shared text
  // once).
  size_t ByteSize() const;

  // Collects the entries during a schedule build: the first facts given for
  // a program are kept, `copy` being the recorder text of that airing.
  class Builder {
   public:
    void Add(const Text& program_id, const ProgramFacts& facts, const Text& copy = {});
    ProgramExtras Finish();

   private:
    std::vector<Entry> entries_;
    std::vector<Text> names_;
    std::unordered_map<std::string_view, size_t> seen_;  // program id -> entry
    TextPool pool_;
  };

 private:
  std::span<const Text> Names(const Entry& e, size_t skip, size_t n) const {
    return std::span<const Text>(names_).subspan(e.names_at + skip, n);
  }

  std::vector<Entry> entries_;  // sorted by program id, one per program
  std::vector<Text> names_;
};

// Lets the entries' descriptions be parts of their programs' recorder texts
// where they stand whole in them (entries read back from a snapshot).
void ShareDescriptions(std::vector<ProgramExtras::Entry>& entries,
                       const std::vector<Airing>& airings);

// A whole number of at most nine digits, or ProgramExtras::kNoNumber.
int32_t SmallNumber(std::string_view text);

}  // namespace guide
