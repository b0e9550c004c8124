/*
 * Adapts the CRDT library to the documents store's codec interface, so the store handles only its
 * own version vectors and error strings. A caller gets a new merge document from the codec,
 * imports blobs into it and exports the merged state as one snapshot.
 */
#include "engine/crdt_codec.hpp"

#include "crdt/doc.hpp"

namespace tavik::engine {
namespace {

store::VersionVector to_store(const crdt::VersionVector& v) {
  store::VersionVector out;
  for (const auto& [peer, counter] : v.entries()) out.emplace_back(peer, counter);
  return out;
}

class CrdtMergeDoc : public store::MergeDoc {
 public:
  std::expected<store::ImportOutcome, std::string> import(std::string_view bytes) override {
    auto status = doc_.import(bytes);
    if (!status) return std::unexpected(status.error().display());
    return store::ImportOutcome{status->pending};
  }
  std::expected<std::string, std::string> export_snapshot() override {
    auto bytes = doc_.export_snapshot();
    if (!bytes) return std::unexpected(bytes.error().display());
    return std::move(*bytes);
  }
  store::VersionVector version() const override { return to_store(doc_.version()); }

 private:
  crdt::Doc doc_ = crdt::Doc::create();
};

class CrdtCodec : public store::DocCodec {
 public:
  std::expected<store::VersionVector, std::string> snapshot_end_version(std::string_view bytes) const override {
    auto meta = crdt::decode_blob_meta(bytes);
    if (!meta) return std::unexpected(meta.error().display());
    // A blob of another mode may decode without error and is still refused here: an end version is
    // given for snapshots only.
    if (meta->mode != crdt::BlobMode::Snapshot) return std::unexpected(std::string("not a snapshot"));
    return to_store(meta->end);
  }
  std::unique_ptr<store::MergeDoc> new_doc() const override { return std::make_unique<CrdtMergeDoc>(); }
};

}  // namespace

std::shared_ptr<const store::DocCodec> crdt_codec() {
  // Built once, at the first call, even when several threads make that call together.
  static const auto codec = std::make_shared<const CrdtCodec>();
  return codec;
}

}  // namespace tavik::engine
