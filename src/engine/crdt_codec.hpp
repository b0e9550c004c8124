#pragma once
// The documents store's view of the CRDT library: what a load needs to merge
// a chat document's snapshot and deltas into one state.

#include <memory>

#include "store/doc_codec.hpp"

namespace tavik::engine {

std::shared_ptr<const store::DocCodec> crdt_codec();

}  // namespace tavik::engine
