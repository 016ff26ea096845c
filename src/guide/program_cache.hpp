// The program cache (`ProgramsCache`): program details from the guide
// service keyed by program id, kept as the compact JSON text received, with
// the md5 the schedules compare against and the time each was last used.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.hpp"

namespace guide {

class ProgramCache {
 public:
  struct Entry {
    std::string details;  // compact JSON text of the program object as received
    std::string md5;      // its "md5" member ("" when absent)
    base::TimePoint last_accessed{};

    bool operator==(const Entry&) const = default;
  };

  using Map = std::map<std::string, Entry, std::less<>>;

  ProgramCache() = default;
  ProgramCache(const ProgramCache& o);
  ProgramCache(ProgramCache&& o) noexcept;
  ProgramCache& operator=(const ProgramCache& o);

  size_t size() const;
  bool empty() const { return size() == 0; }
  bool Contains(const std::string& program_id) const;
  // The md5 stored with a program, nothing when it is not cached.
  std::optional<std::string> Md5(const std::string& program_id) const;
  // The program details as received (without LastAccessed).
  std::optional<nlohmann::json> Get(const std::string& program_id) const;
  // The stored JSON text of the program details (what Get parses).
  std::optional<std::string> DetailsText(const std::string& program_id) const;
  std::optional<base::TimePoint> LastAccessed(const std::string& program_id) const;

  // Stores a deep copy of `details` (LastAccessed, if the object has it, is
  // not part of the stored text).
  void Put(const std::string& program_id, const nlohmann::json& details, base::TimePoint accessed);
  void PutEntry(const std::string& program_id, Entry e);
  // Replaces every entry at once (snapshot load).
  void ReplaceAll(Map entries);
  // Takes over every entry of `o`, which is left empty.
  void TakeFrom(ProgramCache& o);
  void Touch(const std::string& program_id, base::TimePoint accessed);
  bool Erase(const std::string& program_id);
  void Clear();
  // Removes the programs last used `max_age` or longer before `ref`; returns them.
  std::vector<std::string> Purge(base::TimePoint ref, std::chrono::seconds max_age);
  std::vector<std::string> Ids() const;
  // Every entry, in id order (for snapshots and tests).
  std::map<std::string, Entry> Entries() const;
  // Estimated bytes held.
  size_t ByteSize() const;

  bool operator==(const ProgramCache& o) const { return Entries() == o.Entries(); }

 private:
  mutable std::mutex mu_;
  Map map_;
};

}  // namespace guide
