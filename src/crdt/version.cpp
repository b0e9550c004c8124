/*
 * Keeps both kinds of version in one canonical form, sorted and without duplicates, so that the
 * defaulted equality can compare the stored vectors directly. Lookups and updates of a peer are
 * binary searches, and comparing two version vectors is one merge over both. The text forms print
 * peers in hexadecimal and counters in decimal, in stored order.
 */
#include "crdt/version.hpp"

#include <algorithm>
#include <cstdio>

namespace tavik::crdt {

Frontiers::Frontiers(std::vector<OpId> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

std::string Frontiers::to_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%d@%llx", i ? "," : "", ids_[i].counter,
                  static_cast<unsigned long long>(ids_[i].peer));
    out += buf;
  }
  return out + "]";
}

Counter VersionVector::get(PeerId peer) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), peer,
                             [](const auto& e, PeerId p) { return e.first < p; });
  return it != entries_.end() && it->first == peer ? it->second : 0;
}

void VersionVector::set(PeerId peer, Counter end) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), peer,
                             [](const auto& e, PeerId p) { return e.first < p; });
  // An end of 0 or less erases the entry or adds none, so a peer without operations has one
  // representation: no entry.
  if (it != entries_.end() && it->first == peer) {
    if (end > 0) it->second = end;
    else entries_.erase(it);
  } else if (end > 0) {
    entries_.insert(it, {peer, end});
  }
}

std::partial_ordering VersionVector::compare(const VersionVector& other) const {
  bool less = false, greater = false;
  std::size_t i = 0, j = 0;
  while (i < entries_.size() || j < other.entries_.size()) {
    Counter a = 0, b = 0;
    // The smaller peer is consumed first, and the side lacking it counts as 0. {1:3, 2:5} against
    // {1:4} sees 3 < 4, then 5 > 0, and is unordered.
    if (j == other.entries_.size() || (i < entries_.size() && entries_[i].first < other.entries_[j].first)) {
      a = entries_[i++].second;
    } else if (i == entries_.size() || other.entries_[j].first < entries_[i].first) {
      b = other.entries_[j++].second;
    } else {
      a = entries_[i++].second;
      b = other.entries_[j++].second;
    }
    if (a < b) less = true;
    if (a > b) greater = true;
  }
  if (less && greater) return std::partial_ordering::unordered;
  if (less) return std::partial_ordering::less;
  if (greater) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::string VersionVector::to_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llx:%d", i ? "," : "", static_cast<unsigned long long>(entries_[i].first),
                  entries_[i].second);
    out += buf;
  }
  return out + "}";
}

}  // namespace tavik::crdt
