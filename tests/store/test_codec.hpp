#pragma once
// A small stand-in for the CRDT library in store tests: enough causality
// (per-peer counters, pending updates, idempotent re-import) to exercise the
// delta merge, in a readable text form.
//
//   snapshot "S" then "<peer>=<op>,<op>;" per peer   e.g. "S1=a,b;2=c;"
//   update   "U<peer>@<first counter>=<op>,<op>"    e.g. "U1@2=c,d"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/doc_codec.hpp"

namespace tavik::store::testing {

class TestDoc : public MergeDoc {
 public:
  std::expected<ImportOutcome, std::string> import(std::string_view bytes) override;
  std::expected<std::string, std::string> export_snapshot() override;
  VersionVector version() const override;

  std::map<std::uint64_t, std::vector<std::string>> ops;
};

class TestCodec : public DocCodec {
 public:
  std::expected<VersionVector, std::string> snapshot_end_version(std::string_view bytes) const override;
  std::unique_ptr<MergeDoc> new_doc() const override { return std::make_unique<TestDoc>(); }
};

// Helpers to build blobs.
std::string snapshot_of(const std::map<std::uint64_t, std::vector<std::string>>& ops);
std::string update_of(std::uint64_t peer, std::uint64_t first, const std::vector<std::string>& ops);

}  // namespace tavik::store::testing
