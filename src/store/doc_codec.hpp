#pragma once
// What loading a chat document needs of the CRDT document library. The
// store keeps snapshots and deltas as opaque bytes; to hand back one merged
// state it asks the library, through this seam, to read a snapshot's end
// version, import bytes into a scratch document and export it again. The
// engine gives the store the library's codec when it opens it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::store {

// Per peer, the counter a state reaches; sorted by peer.
using VersionVector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ImportOutcome {
  // True when some changes wait for causal predecessors the document lacks.
  bool pending = false;
};

// A scratch document that a load merges into. Failures carry the library's
// own text.
class MergeDoc {
 public:
  virtual ~MergeDoc() = default;
  [[nodiscard]] virtual std::expected<ImportOutcome, std::string> import(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> export_snapshot() = 0;
  virtual VersionVector version() const = 0;
};

class DocCodec {
 public:
  virtual ~DocCodec() = default;
  // The version a snapshot covers, read from its header without importing
  // it; fails on bytes that are not a snapshot of the library. The rest of
  // the bytes need not be checked: the import that follows checks them.
  [[nodiscard]] virtual std::expected<VersionVector, std::string> snapshot_end_version(
      std::string_view bytes) const = 0;
  virtual std::unique_ptr<MergeDoc> new_doc() const = 0;
};

}  // namespace tavik::store
