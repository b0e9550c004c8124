#pragma once
// A fresh, history-free ("thin") session document rebuilt from an existing
// one: entries and still-pending commands are carried over, every tool
// output is replaced by its summary and every diff by its line statistics,
// each with a reference under which the caller keeps the removed text.
//
//   auto thin = TAVIK_TRY(rebuild_thin_doc(*source));
//   for (const SidecarPayload& s : thin.sidecars) keep(s);   // the removed texts
//   adopt(thin.doc);
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doc/schema.hpp"

namespace tavik::doc {

// What was taken out of one tool part; at least one of the two is present.
struct SidecarPayload {
  std::string part_id;
  std::optional<std::string> output;
  std::optional<proto::ToolDiff> diff;

  friend bool operator==(const SidecarPayload&, const SidecarPayload&) = default;
};

struct ThinRebuild {
  std::shared_ptr<SessionDoc> doc;        // committed
  std::vector<SidecarPayload> sidecars;  // entry order, then part order
  std::size_t entries = 0;
  std::size_t commands = 0;
};

// Only reads `source`. Fails with "source doc has no chatId" for a document
// without a chat id, or with the first failure writing the new document.
[[nodiscard]] DocResult<ThinRebuild> rebuild_thin_doc(const SessionDoc& source);

}  // namespace tavik::doc
