#pragma once
// The documents store's view of the CRDT library: what a load needs to merge
// a chat document's snapshot and deltas into one state.

#include <memory>

#include "store/doc_codec.hpp"

namespace tavik::store {

std::shared_ptr<const DocCodec> crdt_codec();

}  // namespace tavik::store
