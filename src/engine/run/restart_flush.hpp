#pragma once
// What the engine does just before an update restarts its service: it puts
// what it holds in memory on disk, so the restarted engine finds it there.
// The hook holds both hosts weakly: it outlives the engine that installed it
// (the slot is process-wide) and does nothing once either host is gone.
//
//   update::BEFORE_RESTART.set(restart_flush_hook(s.doc_host, s.workspace));

#include <functional>
#include <memory>

namespace tavik::engine {

class ChatDocs;
class WorkspaceHost;

// When both hosts are alive: closes the documents store to appended updates
// (so the last writes are whole snapshots), saves the workspace document
// compacted, closes the store to appends again, flushes every open chat
// document, and checkpoints the store's write-ahead log into the database.
// A failing step is logged and the next one still runs.
void flush_before_restart(const std::weak_ptr<ChatDocs>& docs, const std::weak_ptr<WorkspaceHost>& workspace);

// `flush_before_restart` over the two hosts, for the restart slot.
std::shared_ptr<const std::function<void()>> restart_flush_hook(std::weak_ptr<ChatDocs> docs,
                                                                std::weak_ptr<WorkspaceHost> workspace);

}  // namespace tavik::engine
