#pragma once
// Versions of a document: the frontier (the latest operations it contains)
// and the version vector (per peer, how many operations of that peer it has).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/value.hpp"

namespace tavik::crdt {

// One operation: the `counter`-th operation made by `peer`.
struct OpId {
  PeerId peer = 0;
  Counter counter = 0;
  friend bool operator==(const OpId&, const OpId&) = default;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

// The operations no other operation of the document builds on, sorted.
// Two documents with equal frontiers hold the same operations.
class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(std::vector<OpId> ids);
  const std::vector<OpId>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  std::string to_string() const;
  friend bool operator==(const Frontiers&, const Frontiers&) = default;

 private:
  std::vector<OpId> ids_;
};

// Per peer, the number of that peer's operations included (its next counter).
class VersionVector {
 public:
  VersionVector() = default;

  // The counter one past the last included operation of `peer` (0 if none).
  Counter get(PeerId peer) const;
  void set(PeerId peer, Counter end);   // end 0 removes the peer
  const std::vector<std::pair<PeerId, Counter>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Equal, less (this is behind), greater (ahead) or unordered (concurrent).
  std::partial_ordering compare(const VersionVector& other) const;
  friend bool operator==(const VersionVector&, const VersionVector&) = default;
  std::string to_string() const;

 private:
  std::vector<std::pair<PeerId, Counter>> entries_;  // sorted by peer, counters > 0
};

}  // namespace tavik::crdt
