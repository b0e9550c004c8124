// The files of a workspace.
//
// The searches and reads a person waits on are given 6 seconds: past that
// the request answers with a time-out at once, and the work already under
// way is left to finish on its own (a write may still land).

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/rows.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_mutations.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

constexpr std::chrono::seconds kWaitLimit{6};

// `f`'s result, run on the blocking pool, or the description of how it
// failed (an exception it let out). `f` owns what it uses, guards included:
// they go when it ends, on its thread, also when nobody waits for it any
// more. (Not the runtime's `on_blocking`, whose wait cannot be abandoned.
// Callers pass a named `f`: g++ 12 frees a temporary lambda of a co_await
// expression twice.)
template <class F>
rpc::Task<std::expected<std::invoke_result_t<F&>, std::string>> on_worker(F f) {
  using R = std::invoke_result_t<F&>;
  struct Pending {
    async::WakeNotification done;
    std::mutex mutex;  // guards result
    std::optional<std::expected<R, std::string>> result;
  };
  auto pending = std::make_shared<Pending>();
  // No co_await inside the expressions below, for the same reason.
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  Runtime* rt = Runtime::current();
  auto work = [pending, f = std::move(f)]() mutable {
    std::expected<R, std::string> result = std::unexpected(std::string("the worker did not finish"));
    try {
      result.emplace(f());
    } catch (...) {
      result = std::unexpected(base::exception_text(std::current_exception()));
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->result.emplace(std::move(result));
    }
    pending->done.signal();
  };
  boost::asio::post(rt ? rt->blocking_executor() : here, std::move(work));
  co_await pending->done.wait();
  std::lock_guard lock(pending->mutex);
  co_return std::move(*pending->result);
}

RpcError workspace_error(const WorkspaceFilesError& e) {
  if (e.kind == WorkspaceFilesError::Kind::Invalid) return RpcError::bad_params(e.message);
  return RpcError::failed(e.message);
}

// A worker's reply: its failure as `worker_failed` with the description in
// its placeholder, else the operation's own result.
template <class T>
RpcResult<T> from_worker(std::expected<WorkspaceFilesResult<T>, std::string> done, std::string_view worker_failed) {
  if (!done) return std::unexpected(RpcError::failed(std::string(worker_failed) + done.error()));
  if (!*done) return std::unexpected(workspace_error(done->error()));
  return std::move(**done);
}

using Cancel = std::shared_ptr<CancelFlag>;

// Sets the request's cancel flag when its body ends, however it ends: a
// worker still running sees it at its next checkpoint.
struct CancelOnExit {
  Cancel flag = std::make_shared<CancelFlag>(false);
  ~CancelOnExit() { flag->store(true, std::memory_order_release); }
};

// The body `f` makes, given 6 seconds; past them the reply is `timeout`.
template <class Reply, class Body>
rpc::Task<RpcResult<Reply>> in_time(Body body, std::string_view timeout) {
  auto result = co_await async::within(std::move(body), kWaitLimit);
  if (!result) co_return std::unexpected(RpcError::failed(std::string(timeout)));
  co_return std::move(*result);
}

rpc::Task<RpcResult<ResolvedWorkspace>> resolve(const Services& services, const proto::WorkspaceTarget& target) {
  auto resolved = co_await resolve_workspace_target(services, target);
  if (!resolved) co_return std::unexpected(to_rpc_error(resolved.error()));
  co_return std::move(*resolved);
}

bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b || a.lexically_normal() == b.lexically_normal();
}

// The person may read any file of the host by its absolute path through a
// chat; an agent's request never does.
bool absolute_mode(const proto::WorkspaceTarget& target, const std::string& path) {
  return target.chat_id && path.starts_with('/');
}

RpcResult<void> person_only(const MethodCall& call) {
  if (call.gate) return std::unexpected(RpcError::failed("files outside the workspace are read by the person only"));
  return {};
}

// The file-system root and the bare home folder are never changed through
// the workspace methods, whatever chat or space names them.
constexpr std::string_view kProtectedRoot =
    "the home folder and the file-system root cannot be changed as a workspace";

// The engine's data folders below a workspace root (the home folder holds
// them) are no part of the workspace: a request naming a path in one is
// refused, and listings and searches leave them out.
constexpr std::string_view kWithheld = "path lies in Vessik's data";

bool withheld(const std::vector<std::string>& folders, std::string_view wire) {
  return std::ranges::any_of(folders, [wire](const std::string& folder) {
    return wire.starts_with(folder) && (wire.size() == folder.size() || wire[folder.size()] == '/');
  });
}
bool withheld(const ResolvedWorkspace& target, std::string_view wire) { return withheld(target.withheld, wire); }

// Where an absolute read lands; inside the workspace, the rule of a
// relative read holds: a withheld folder is refused, whatever the spelling.
WorkspaceFilesResult<AbsoluteRead> absolute_read_place(const std::filesystem::path& root,
                                                       const std::vector<std::string>& withheld_folders,
                                                       std::string_view path) {
  auto where = resolve_absolute_read(root, path);
  if (where && where->in_workspace && withheld(withheld_folders, where->relative.wire_path()))
    return std::unexpected(WorkspaceFilesError::failed(std::string(kWithheld)));
  return where;
}

// Refuses a request path in a withheld folder; a path that is no valid
// workspace path is left to the operation's own checks.
RpcResult<void> reachable(const ResolvedWorkspace& target, std::string_view path) {
  if (target.withheld.empty()) return {};
  auto parsed = WorkspaceRelativePath::parse(path, true);
  if (parsed && withheld(target, parsed->wire_path())) return std::unexpected(RpcError::failed(std::string(kWithheld)));
  return {};
}

template <class Found, class Path>
void drop_withheld(const ResolvedWorkspace& target, std::vector<Found>& found, Path path) {
  std::erase_if(found, [&](const Found& f) { return withheld(target, std::invoke(path, f)); });
}

std::vector<std::string_view> request_paths(const proto::DeleteWorkspaceEntryRequest& r) { return {r.path}; }
std::vector<std::string_view> request_paths(const proto::CreateWorkspaceEntryRequest& r) { return {r.path}; }
std::vector<std::string_view> request_paths(const proto::MoveWorkspaceEntryRequest& r) {
  return {r.source_path, r.destination_path};
}

// --- reading and writing -----------------------------------------------------

rpc::Task<RpcResult<WorkspaceFileText>> read_body(MethodCall call, proto::ReadWorkspaceFileRequest r) {
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const bool absolute = absolute_mode(r.target, r.path);
  if (absolute) {
    if (auto ok = person_only(call); !ok) co_return std::unexpected(std::move(ok.error()));
  } else if (auto ok = reachable(*target, r.path); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  CancelOnExit cancel;
  auto work = [root = target->folder, id = target->checkout_id, withheld_folders = target->withheld, path = r.path,
               absolute, flag = cancel.flag]() -> WorkspaceFilesResult<WorkspaceFileText> {
    if (absolute) {
      auto where = absolute_read_place(root, withheld_folders, path);
      if (!where) return std::unexpected(std::move(where.error()));
      return read_absolute_file_blocking(id, *where, *flag);
    }
    auto relative = WorkspaceRelativePath::parse(path, false);
    if (!relative) return std::unexpected(std::move(relative.error()));
    auto read = read_file_blocking(root, *relative, *flag);
    if (read) read->checkout_id = id;
    return read;
  };
  auto result = co_await on_worker(std::move(work));
  co_return from_worker(std::move(result), "file read worker failed: ");
}

rpc::Task<RpcResult<WorkspaceWriteResult>> write_body(MethodCall call, proto::WriteWorkspaceFileRequest r) {
  auto bytes = encode_write_text(r);
  if (!bytes) co_return std::unexpected(workspace_error(bytes.error()));
  const Services& services = *call.services;
  auto first = co_await resolve(services, r.target);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (r.expected_checkout_id.empty() || r.expected_checkout_id != first->checkout_id)
    co_return std::unexpected(
        RpcError::failed("Workspace changed since this file was opened. Switch back to save your edits."));
  if (is_protected_root(first->folder)) co_return std::unexpected(RpcError::failed(std::string(kProtectedRoot)));
  auto files = services.workspace_files;
  auto gate = files->mutation_gate(first->checkout_id);
  async::RwGate::Hold shared = co_await gate->lock_shared();
  auto again = co_await resolve(services, r.target);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (again->checkout_id != first->checkout_id || !same_root(again->folder, first->folder))
    co_return std::unexpected(RpcError::failed("Workspace changed while waiting to save"));
  if (auto ok = reachable(*again, r.path); !ok) co_return std::unexpected(std::move(ok.error()));
  auto path = WorkspaceRelativePath::parse(r.path, false);
  if (!path) co_return std::unexpected(workspace_error(path.error()));
  const std::filesystem::path root = again->folder;
  // The file's identity is read on a thread that a hung volume may keep.
  std::function<std::string()> key_job = [root, relative = *path] { return file_lock_key(root, relative); };
  auto key = co_await on_disposable_worker("write-lock-key", kWaitLimit, std::move(key_job));
  if (!key.answered()) co_return std::unexpected(RpcError::failed("workspace file write timed out"));
  auto lock = files->file_lock(again->checkout_id, key.answer());
  async::RwGate::Hold held = co_await lock->lock();
  CancelOnExit cancel;
  auto work = [root, path = std::move(*path), hash = r.expected_content_hash, bytes = std::move(*bytes),
               flag = cancel.flag, notes = files->save_notes(), shared = std::move(shared),
               held = std::move(held)]() mutable {
    auto result = write_file_blocking(root, path, hash, bytes, *flag, notes);
    // Released here, on the worker, once the disk work is over, even when
    // nobody waits for the reply any more.
    held.release();
    shared.release();
    return result;
  };
  auto result = co_await on_worker(std::move(work));
  co_return from_worker(std::move(result), "file write worker failed: ");
}

rpc::Task<RpcResult<WorkspaceImageChunk>> image_body(MethodCall call, proto::ReadWorkspaceImageRequest r) {
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const bool absolute = absolute_mode(r.target, r.path);
  constexpr std::string_view kChanged = "Workspace changed before image read";
  if (absolute) {
    if (auto ok = person_only(call); !ok) co_return std::unexpected(std::move(ok.error()));
  } else if (r.expected_checkout_id.empty() || r.expected_checkout_id != target->checkout_id) {
    co_return std::unexpected(RpcError::failed(std::string(kChanged)));
  } else if (auto ok = reachable(*target, r.path); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto work = [root = target->folder, id = target->checkout_id, withheld_folders = target->withheld, absolute, r,
               kChanged]() -> WorkspaceFilesResult<WorkspaceImageChunk> {
    if (absolute) {
      auto where = absolute_read_place(root, withheld_folders, r.path);
      if (!where) return std::unexpected(std::move(where.error()));
      if (where->in_workspace && (r.expected_checkout_id.empty() || r.expected_checkout_id != id))
        return std::unexpected(WorkspaceFilesError::outside(std::string(kChanged)));
      return read_image_blocking(where->root, where->relative, r);
    }
    auto relative = WorkspaceRelativePath::parse(r.path, false);
    if (!relative) return std::unexpected(std::move(relative.error()));
    return read_image_blocking(root, *relative, r);
  };
  auto result = co_await on_worker(std::move(work));
  co_return from_worker(std::move(result), "");
}

rpc::Task<RpcResult<WorkspaceDirectoryListing>> list_body(MethodCall call, proto::ListWorkspaceDirectoryRequest r) {
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto ok = reachable(*target, r.directory); !ok) co_return std::unexpected(std::move(ok.error()));
  auto directory = WorkspaceRelativePath::parse(r.directory, true);
  if (!directory) co_return std::unexpected(workspace_error(directory.error()));
  CancelOnExit cancel;
  auto work = [root = target->folder, directory = std::move(*directory), include = r.include_ignored, cursor = r.cursor,
               flag = cancel.flag] { return list_directory_blocking(root, directory, include, cursor, *flag); };
  auto result = from_worker(co_await on_worker(std::move(work)), "directory worker failed: ");
  if (!result) co_return std::unexpected(std::move(result.error()));
  WorkspaceDirectoryListing listing = std::move(*result);
  drop_withheld(*target, listing.entries, &WorkspaceEntry::path);
  listing.checkout_id = target->checkout_id;
  listing.mutation_capabilities = WorkspaceMutationCapabilities{true, true, true};
  co_return listing;
}

// --- searches ----------------------------------------------------------------

rpc::Task<RpcResult<std::vector<WorkspaceNameMatch>>> search_names_body(MethodCall call,
                                                                        proto::SearchWorkspaceFilesRequest r) {
  if (!base::trim_white_space(r.query).empty() || r.include_ignored) {
    if (auto ok = validate_workspace_search_query(r.query); !ok) co_return std::unexpected(workspace_error(ok.error()));
  }
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  CancelOnExit cancel;
  const std::size_t limit = r.limit ? std::min<std::size_t>(*r.limit, 200) : 200;
  auto work = [search = call.services->workspace_files->search(), root = target->folder, query = r.query,
               include = r.include_ignored, limit, flag = cancel.flag] {
    return search_workspace_blocking(*search, root, query, include, limit, *flag);
  };
  auto result = from_worker(co_await on_worker(std::move(work)), "search worker failed: ");
  if (result) drop_withheld(*target, *result, &WorkspaceNameMatch::path);
  co_return result;
}

rpc::Task<RpcResult<WorkspaceContentSearchResult>> search_content_body(MethodCall call,
                                                                  proto::SearchWorkspaceContentRequest r) {
  if (auto ok = validate_workspace_search_query(r.query); !ok) co_return std::unexpected(workspace_error(ok.error()));
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  CancelOnExit cancel;
  auto work = [search = call.services->workspace_files->search(), root = target->folder, r, flag = cancel.flag] {
    return search_content_blocking(*search, root, r, *flag);
  };
  auto result = from_worker(co_await on_worker(std::move(work)), "search worker failed: ");
  if (result) drop_withheld(*target, result->matches, &WorkspaceContentMatch::path);
  co_return result;
}

rpc::Task<RpcResult<WorkspaceSearchWarmup>> warm_body(MethodCall call, proto::WarmWorkspaceSearchRequest r) {
  auto target = co_await resolve(*call.services, r.target);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto work = [search = call.services->workspace_files->search(), root = target->folder] {
    return warm_search_blocking(*search, root);
  };
  auto result = co_await on_worker(std::move(work));
  co_return from_worker(std::move(result), "search worker failed: ");
}

// A row whose body checks the target's shape and then runs under the 6-second
// deadline with `timeout` as its text.
template <class Request, class Reply>
MethodHandler timed(rpc::Task<RpcResult<Reply>> (*body)(MethodCall, Request), std::string_view timeout) {
  return handler<Request>([body, timeout](MethodCall call, Request r) -> rpc::Task<RpcResult<Reply>> {
    if (auto shape = proto::check_workspace_target(r.target); !shape)
      co_return std::unexpected(RpcError::bad_params(std::move(shape.error())));
    co_return co_await in_time<Reply>(body(std::move(call), std::move(r)), timeout);
  });
}

// --- entry mutations ---------------------------------------------------------

// A move, create or delete: under the checkout's gate held exclusively, the
// target resolved again and compared, the operation on a worker that
// publishes its outcome to the checkout's watchers before it lets the gate
// go.
template <class Request, class Operation, class Outcome>
rpc::Task<RpcResult<WorkspaceMutationResult>> mutation_body(MethodCall call, Request r, std::string_view verb,
                                                     std::string_view verb_worker, Operation operation,
                                                     Outcome outcome) {
  const Services& services = *call.services;
  auto first = co_await resolve(services, r.target);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto files = services.workspace_files;
  auto gate = files->mutation_gate(first->checkout_id);
  async::RwGate::Hold exclusive = co_await gate->lock();
  auto again = co_await resolve(services, r.target);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (r.expected_checkout_id.empty() || again->checkout_id != first->checkout_id ||
      !same_root(again->folder, first->folder) || r.expected_checkout_id != again->checkout_id)
    co_return WorkspaceMutationResult{MutationRejected{r.operation_id, WorkspaceMutationRejection::WorkspaceChanged,
                                               "Workspace changed; refresh before " + std::string(verb)}};
  if (is_protected_root(again->folder))
    co_return WorkspaceMutationResult{MutationRejected{r.operation_id, WorkspaceMutationRejection::Unsupported, std::string(kProtectedRoot)}};
  for (std::string_view path : request_paths(r))
    if (!reachable(*again, path))
      co_return WorkspaceMutationResult{
          MutationRejected{r.operation_id, WorkspaceMutationRejection::Unsupported, std::string(kWithheld)}};
  CancelOnExit cancel;
  auto work = [files, root = again->folder, id = again->checkout_id, r = std::move(r), flag = cancel.flag,
               exclusive = std::move(exclusive), operation, outcome]() mutable {
    WorkspaceMutationResult done = outcome(id, r, operation(root, r, *flag));
    files->publish_mutation(root, done);
    exclusive.release();
    return done;
  };
  auto result = co_await on_worker(std::move(work));
  if (!result) co_return std::unexpected(RpcError::failed(std::string(verb_worker) + " worker failed: " + result.error()));
  co_return std::move(*result);
}

// The row of a move, create or delete: no deadline, since a change under
// way must finish and be published.
template <class Request, class Operation, class Outcome>
MethodHandler mutation_row(std::string_view verb, std::string_view worker, Operation operation, Outcome outcome) {
  return handler<Request>([verb, worker, operation, outcome](MethodCall call,
                                                             Request r) -> rpc::Task<RpcResult<WorkspaceMutationResult>> {
    if (auto shape = proto::check_workspace_target(r.target); !shape)
      co_return std::unexpected(RpcError::bad_params(std::move(shape.error())));
    co_return co_await mutation_body(std::move(call), std::move(r), verb, worker, operation, outcome);
  });
}

// The batches of a checkout's watch as its stream sends them: changes in
// the target's withheld folders are left out (a batch left empty still
// goes, so that its sequence does), and a rename across their edge is the
// creation or removal that the workspace sees of it.
class FileChangesStream final : public rpc::ItemStream {
 public:
  FileChangesStream(std::unique_ptr<WorkspaceFileFeed> feed, ResolvedWorkspace target)
      : feed_(std::move(feed)), target_(std::move(target)) {}
  rpc::Task<std::optional<json::Value>> next() override {
    auto batch = co_await feed_->next();
    if (!batch) co_return std::nullopt;
    if (!target_.withheld.empty()) keep_out_withheld(batch->changes);
    co_return json::to_value(*batch);
  }

 private:
  void keep_out_withheld(std::vector<proto::WorkspaceFileChange>& changes) const {
    std::erase_if(changes, [&](proto::WorkspaceFileChange& c) {
      const bool from_withheld = c.old_path && withheld(target_, *c.old_path);
      if (withheld(target_, c.path)) {
        if (c.kind != proto::FileChangeKind::Renamed || !c.old_path || from_withheld) return true;
        c.kind = proto::FileChangeKind::Removed;
        c.path = std::move(*c.old_path);
        c.old_path.reset();
      } else if (from_withheld) {
        c.kind = proto::FileChangeKind::Created;
        c.old_path.reset();
      }
      return false;
    });
  }

  std::unique_ptr<WorkspaceFileFeed> feed_;
  const ResolvedWorkspace target_;
};

}  // namespace

void add_workspace_file_methods(MethodTable& table) {
  table.add({"ListWorkspaceDirectory", {}, timed(&list_body, "workspace directory listing timed out")});
  table.add({"SearchWorkspaceFiles", {}, timed(&search_names_body, "workspace file search timed out")});
  table.add({"SearchWorkspaceContent", {}, timed(&search_content_body, "workspace content search timed out")});
  table.add({"WarmWorkspaceSearch", {}, timed(&warm_body, "workspace search warm-up timed out")});
  table.add({"ReadWorkspaceImage", {}, timed(&image_body, "Workspace image read timed out")});
  table.add({"ReadWorkspaceFile", {}, timed(&read_body, "workspace file read timed out")});
  table.add({"WriteWorkspaceFile", {}, timed(&write_body, "workspace file write timed out")});
  table.add({"DeleteWorkspaceEntry", {}, mutation_row<proto::DeleteWorkspaceEntryRequest>("deleting", "delete", &delete_blocking,
                                                                                       &delete_outcome)});
  table.add({"MoveWorkspaceEntry", {},
             mutation_row<proto::MoveWorkspaceEntryRequest>("moving", "move", &move_blocking, &move_outcome)});
  table.add({"CreateWorkspaceEntry", {},
             mutation_row<proto::CreateWorkspaceEntryRequest>("creating", "create", &create_blocking, &create_outcome)});
  table.add({"WatchWorkspaceFiles", {},
             handler<proto::WatchWorkspaceFilesRequest>(
                 [](MethodCall call, proto::WatchWorkspaceFilesRequest r) -> rpc::Task<RpcResult<rpc::RpcReply>> {
                   if (auto shape = proto::check_workspace_target(r.target); !shape)
                     co_return std::unexpected(RpcError::bad_params(std::move(shape.error())));
                   TAVIK_CO_TRY(target, co_await resolve(*call.services, r.target));
                   // The first subscriber of a checkout counts its folders on
                   // the worker (a bounded walk) before the watch is made.
                   auto work = [files = call.services->workspace_files, id = target.checkout_id,
                                root = target.folder] { return watch_workspace_files(*files, id, root); };
                   auto feed = from_worker(co_await on_worker(std::move(work)), "watch budget worker failed: ");
                   if (!feed) co_return std::unexpected(std::move(feed.error()));
                   co_return rpc::RpcReply::stream(std::make_unique<FileChangesStream>(std::move(*feed), std::move(target)));
                 })});
}

}  // namespace tavik::engine
