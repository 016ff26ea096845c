// Program cache storage.
#include "guide/program_cache.hpp"

namespace guide {

ProgramCache::ProgramCache(const ProgramCache& o) {
  // Only the source's mutex is held; the object being built is not yet reachable by others, so its
  // own needs no lock.
  std::lock_guard lk(o.mu_);
  map_ = o.map_;
}

// The source is left with an empty map after the swap.
ProgramCache::ProgramCache(ProgramCache&& o) noexcept {
  std::lock_guard lk(o.mu_);
  map_.swap(o.map_);
}

void ProgramCache::TakeFrom(ProgramCache& o) {
  if (this == &o) return;
  // Entries are taken out under `o`'s lock and put in under this one, so the two mutexes are never
  // held together and two caches taking from each other cannot deadlock; this cache's old entries
  // end up in `taken` and are freed after the lock is released.
  decltype(map_) taken;
  {
    std::lock_guard lk(o.mu_);
    taken.swap(o.map_);
  }
  std::lock_guard lk(mu_);
  map_.swap(taken);
}

ProgramCache& ProgramCache::operator=(const ProgramCache& o) {
  if (this == &o) return *this;
  // Entries() copies the source under its own lock before this lock is taken, so both mutexes are
  // never held at once.
  auto copy = o.Entries();
  std::lock_guard lk(mu_);
  map_.clear();
  for (auto& [k, v] : copy) map_.emplace(k, std::move(v));
  return *this;
}

size_t ProgramCache::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

bool ProgramCache::Contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return map_.count(id) != 0;
}

std::optional<std::string> ProgramCache::Md5(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second.md5;
}

std::optional<nlohmann::json> ProgramCache::Get(const std::string& id) const {
  // The text is copied under the lock and parsed after it is released, so parsing does not hold
  // the mutex.
  std::string text;
  {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    text = it->second.details;
  }
  return nlohmann::json::parse(text);
}

std::optional<std::string> ProgramCache::DetailsText(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second.details;
}

std::optional<base::TimePoint> ProgramCache::LastAccessed(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second.last_accessed;
}

void ProgramCache::Put(const std::string& id, const nlohmann::json& details,
                       base::TimePoint accessed) {
  Entry e;
  // LastAccessed is removed from a copy before dumping, so the stored text does not carry the
  // access time, which is kept in last_accessed instead.
  if (details.is_object() && details.contains("LastAccessed")) {
    nlohmann::json copy = details;
    copy.erase("LastAccessed");
    // Compact dump with no indent; invalid UTF-8 in strings is replaced rather than making dump
    // throw.
    e.details = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    e.details = details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (details.is_object()) {
    auto it = details.find("md5");
    // A missing or non-string md5 leaves the entry's md5 empty.
    if (it != details.end() && it->is_string()) e.md5 = it->get<std::string>();
  }
  e.last_accessed = accessed;
  PutEntry(id, std::move(e));
}

void ProgramCache::PutEntry(const std::string& id, Entry e) {
  std::lock_guard lk(mu_);
  // An existing id is overwritten, details and access time alike.
  map_.insert_or_assign(id, std::move(e));
}

void ProgramCache::ReplaceAll(Map entries) {
  std::lock_guard lk(mu_);
  map_.swap(entries);
}

void ProgramCache::Touch(const std::string& id, base::TimePoint accessed) {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  // An unknown id is ignored; no entry is created.
  if (it != map_.end()) it->second.last_accessed = accessed;
}

bool ProgramCache::Erase(const std::string& id) {
  std::lock_guard lk(mu_);
  return map_.erase(id) != 0;
}

void ProgramCache::Clear() {
  std::lock_guard lk(mu_);
  map_.clear();
}

std::vector<std::string> ProgramCache::Purge(base::TimePoint ref, std::chrono::seconds max_age) {
  std::vector<std::string> gone;
  std::lock_guard lk(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    // An entry used exactly `max_age` before `ref` is removed too: with max_age 3600 s, one last
    // used 3600 s before ref goes, while one used 3599 s before stays.
    if (ref - it->second.last_accessed >= max_age) {
      gone.push_back(it->first);
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<std::string> ProgramCache::Ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  ids.reserve(map_.size());
  for (const auto& [k, v] : map_) ids.push_back(k);
  return ids;
}

std::map<std::string, ProgramCache::Entry> ProgramCache::Entries() const {
  std::lock_guard lk(mu_);
  return {map_.begin(), map_.end()};
}

size_t ProgramCache::ByteSize() const {
  // Strings of up to 15 characters are counted as held inside the string object; longer ones add a
  // heap block of their capacity plus the terminator.
  auto heap = [](const std::string& s) { return s.size() > 15 ? s.capacity() + 1 : 0; };
  std::lock_guard lk(mu_);
  size_t n = sizeof(*this);
  for (const auto& [k, v] : map_) {
    // a tree node: three pointers, a colour, the key and the entry
    n += 32 + sizeof(std::string) + sizeof(Entry) + heap(k) + heap(v.details) + heap(v.md5);
  }
  return n;
}

}  // namespace guide
