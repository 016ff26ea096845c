// What the schedule keeps of each program's details beyond what its airing
// records carry, for the guide the media servers read (XMLTV): the program's
// date, its plain description, season and episode numbers, genres, cast and
// directors. One entry per program, not per airing; equal texts (dates,
// genres, names) share their storage.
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
    Text description;             // the longest description the details have, as given
    int32_t season = kNoNumber;   // as the details count: 1 is the first season
    int32_t episode = kNoNumber;  // 1 is the first episode
    uint32_t names_at = 0;        // first of its names: genres, then cast, then directors
    uint16_t genres = 0;
    uint16_t cast = 0;
    uint16_t directors = 0;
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
  // a program are kept.
  class Builder {
   public:
    void Add(const Text& program_id, const ProgramFacts& facts);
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

// A whole number of at most nine digits, or ProgramExtras::kNoNumber.
int32_t SmallNumber(std::string_view text);

}  // namespace guide
