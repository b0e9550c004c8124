/*
 * Adapts the CRDT library to the store's codec seam, turning its errors into display text and its
 * version vectors into plain pairs. The stateless codec reads headers and makes scratch documents;
 * each scratch document owns the library document that imports build up.
 */
#include "store/crdt_codec.hpp"

#include "crdt/blob_header.hpp"
#include "crdt/doc.hpp"

namespace tavik::store {
namespace {

// Nothing is sorted here, so the result is sorted by peer only as far as entries() yields it so.
VersionVector to_store(const crdt::VersionVector& v) {
  VersionVector out;
  for (const auto& [peer, counter] : v.entries()) out.emplace_back(peer, counter);
  return out;
}

class CrdtMergeDoc : public MergeDoc {
 public:
  [[nodiscard]] std::expected<ImportOutcome, std::string> import(std::string_view bytes) override {
    auto status = doc_.import(bytes);
    if (!status) return std::unexpected(status.error().display());
    return ImportOutcome{status->pending};
  }
  [[nodiscard]] std::expected<std::string, std::string> export_snapshot() override {
    auto bytes = doc_.export_snapshot();
    if (!bytes) return std::unexpected(bytes.error().display());
    return std::move(*bytes);
  }
  VersionVector version() const override { return to_store(doc_.version()); }

 private:
  crdt::Doc doc_ = crdt::Doc::create();
};

class CrdtCodec : public DocCodec {
 public:
  [[nodiscard]] std::expected<VersionVector, std::string> snapshot_end_version(
      std::string_view bytes) const override {
    auto meta = crdt::peek_blob_meta(bytes);
    if (!meta) return std::unexpected(meta.error().display());
    // A header can be readable and still belong to another kind of blob, so the mode is checked
    // apart.
    if (meta->mode != crdt::BlobMode::Snapshot) return std::unexpected(std::string("not a snapshot"));
    return to_store(meta->end);
  }
  std::unique_ptr<MergeDoc> new_doc() const override { return std::make_unique<CrdtMergeDoc>(); }
};

}  // namespace

std::shared_ptr<const DocCodec> crdt_codec() {
  static const auto codec = std::make_shared<const CrdtCodec>();
  return codec;
}

}  // namespace tavik::store
