#pragma once
// Applying the changes of checked blobs to a document's state: the last
// step of an import, taken with the document's lock held, once the blob is
// decoded. Internal to the library.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "crdt/decoded_blob.hpp"
#include "crdt/state.hpp"

namespace tavik::crdt::detail {

// What the table entries of the blobs being applied are in the document, by
// blob index; kNone until first met. Lives for one import call, which holds
// every blob it names.
struct BlobIndices {
  struct Tables {
    std::vector<std::uint32_t> peers, keys, containers;
  };
  std::unordered_map<const DecodedBlob*, Tables> by_blob;
  const DecodedBlob* last = nullptr;
  Tables* last_tables = nullptr;

  Tables& of(const DecodedBlob& blob);
};

// Whether every reference of the blob's changes that would apply now (in
// the order of `queue`) names an operation the document or those changes
// hold. Changes only name operations they causally follow, so anything else
// is a forged or inconsistent blob.
bool references_resolve(const DocState& doc, const std::vector<PendingChange>& queue, const DecodedBlob& blob);

enum class Applied { Missing, Covered, Applied };
// Applies the change `p` names, unless the document holds all of it already
// or lacks what it builds on.
Applied try_apply(DocState& doc, const PendingChange& p, BlobIndices& indices);

}  // namespace tavik::crdt::detail
