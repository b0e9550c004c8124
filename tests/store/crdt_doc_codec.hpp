#pragma once
// The CRDT library behind the store's codec seam, for tests that store real
// chat documents and load them back merged with their deltas.

#include <memory>

#include "store/doc_codec.hpp"

namespace tavik::store::testing {

std::shared_ptr<const DocCodec> crdt_doc_codec();

}  // namespace tavik::store::testing
