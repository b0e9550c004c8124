/*
 * Writes documents held in memory to disk in a fixed order, and wraps that sequence in a callable
 * that captures only weak pointers.
 */
#include "engine/run/restart_flush.hpp"

#include <string_view>

#include "base/log.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {
constexpr std::string_view kTarget = "tavik_engine";
}  // namespace

void flush_before_restart(const std::weak_ptr<ChatDocs>& docs, const std::weak_ptr<WorkspaceHost>& workspace) {
  // Both hosts are locked before the first step and stay locked to the end, so neither can be
  // destroyed between two steps.
  auto chat_docs = docs.lock();
  if (!chat_docs) return;
  auto host = workspace.lock();
  if (!host) return;
  const std::shared_ptr<store::DocsStore>& store = chat_docs->store();
  store->close_deltas();
  host->save_compacted();
  store->close_deltas();
  if (auto flushed = chat_docs->flush_all(); !flushed)
    TAVIK_LOG_WARN(kTarget, "chat flush before restart failed", {"error", flushed.error()});
  // Comes last so that the checkpoint also covers what the flush wrote; it runs even when that
  // flush failed.
  store->checkpoint_truncate();
}

std::shared_ptr<const std::function<void()>> restart_flush_hook(std::weak_ptr<ChatDocs> docs,
                                                                std::weak_ptr<WorkspaceHost> workspace) {
  return std::make_shared<const std::function<void()>>(
      [docs = std::move(docs), workspace = std::move(workspace)] { flush_before_restart(docs, workspace); });
}

}  // namespace tavik::engine
