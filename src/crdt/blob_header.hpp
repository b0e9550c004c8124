#pragma once
// A document blob's header read on its own: magic, format, mode and the
// versions it covers, without the checksum, which takes a pass over the
// whole blob. For a blob that is imported next, as the import checks it.

#include <string_view>

#include "crdt/doc.hpp"

namespace tavik::crdt {

// Fails on bytes that are no blob of a supported format, never on a
// damaged body.
[[nodiscard]] CrdtResult<BlobMeta> peek_blob_meta(std::string_view bytes);

}  // namespace tavik::crdt
