// The files of a workspace.
//
// The searches and reads a person waits on are given 6 seconds: past that
// the request answers with a time-out at once, and the work already under
// way is left to finish on its own (a write may still land).

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/rows.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

constexpr std::chrono::seconds kWaitLimit{6};

// `f`'s result, run on the blocking pool; none when `limit` passes first.
// `f` owns what it uses: past the limit it runs on without the request.
// (Not the runtime's `on_blocking`, which would wait for `f` however long
// it takes. Callers pass a named `f`: g++ 12 frees a temporary lambda of a
// co_await expression twice.)
template <class F>
rpc::Task<std::optional<std::invoke_result_t<F&>>> off_thread(std::optional<std::chrono::milliseconds> limit, F f) {
  using R = std::invoke_result_t<F&>;
  struct Pending {
    async::WakeNotification done;
    std::mutex mutex;  // guards result
    std::optional<R> result;
  };
  auto pending = std::make_shared<Pending>();
  // No co_await inside the expressions below, for the same reason.
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  Runtime* rt = Runtime::current();
  auto work = [pending, f = std::move(f)]() mutable {
    R result = f();
    {
      std::lock_guard lock(pending->mutex);
      pending->result.emplace(std::move(result));
    }
    pending->done.signal();
  };
  boost::asio::post(rt ? rt->blocking_executor() : here, std::move(work));
  auto finished = pending->done.wait();
  if (limit) {
    boost::asio::steady_timer timer(here, *limit);
    auto expired = timer.async_wait(boost::asio::use_awaitable);
    co_await async::first_of(std::move(finished), std::move(expired));
  } else {
    co_await std::move(finished);
  }
  std::lock_guard lock(pending->mutex);
  co_return std::move(pending->result);
}

RpcError workspace_error(const WorkspaceFilesError& e) {
  if (e.kind == WorkspaceFilesError::Kind::InvalidRequest) return RpcError::bad_params(e.message);
  return RpcError::failed(e.message);
}

// A workspace operation of the files service over the request's record.
template <class Request, class Reply>
using Operation = WorkspaceFilesResult<Reply> (*)(WorkspaceFiles&, const Request&);

// The handler of a workspace method: the target's shape is checked before
// anything runs; with a `timeout` text the operation is given 6 seconds.
template <class Request, class Reply>
MethodHandler workspace_method(Operation<Request, Reply> operation, std::string_view timeout = {}) {
  return handler<Request>([operation, timeout](MethodCall call, Request r) -> rpc::Task<RpcResult<Reply>> {
    if (auto shape = proto::check_workspace_target(r.target); !shape)
      co_return std::unexpected(RpcError::bad_params(std::move(shape.error())));
    auto run = [files = call.services->workspace_files, operation, r = std::move(r)] { return operation(*files, r); };
    std::optional<std::chrono::milliseconds> limit;
    if (!timeout.empty()) limit = kWaitLimit;
    auto result = co_await off_thread(limit, std::move(run));
    if (!result) co_return std::unexpected(RpcError::failed(std::string(timeout)));
    if (!*result) co_return std::unexpected(workspace_error(result->error()));
    co_return std::move(**result);
  });
}

class FileChangesStream final : public rpc::ItemStream {
 public:
  explicit FileChangesStream(std::unique_ptr<WorkspaceFileFeed> feed) : feed_(std::move(feed)) {}
  rpc::Task<std::optional<json::Value>> next() override {
    auto batch = co_await feed_->next();
    if (!batch) co_return std::nullopt;
    co_return json::to_value(*batch);
  }

 private:
  std::unique_ptr<WorkspaceFileFeed> feed_;
};

}  // namespace

void add_workspace_file_methods(MethodTable& table) {
  table.add({"ListWorkspaceDirectory", {},
             workspace_method(&list_workspace_directory, "workspace directory listing timed out")});
  table.add({"SearchWorkspaceFiles", {}, workspace_method(&search_workspace_files, "workspace file search timed out")});
  table.add({"SearchWorkspaceContent", {},
             workspace_method(&search_workspace_content, "workspace content search timed out")});
  table.add({"WarmWorkspaceSearch", {}, workspace_method(&warm_workspace_search, "workspace search warm-up timed out")});
  table.add({"ReadWorkspaceImage", {}, workspace_method(&read_workspace_image, "Workspace image read timed out")});
  table.add({"ReadWorkspaceFile", {}, workspace_method(&read_workspace_file, "workspace file read timed out")});
  table.add({"WriteWorkspaceFile", {}, workspace_method(&write_workspace_file, "workspace file write timed out")});
  table.add({"DeleteWorkspaceEntry", {}, workspace_method(&delete_entry)});
  table.add({"MoveWorkspaceEntry", {}, workspace_method(&move_entry)});
  table.add({"CreateWorkspaceEntry", {}, workspace_method(&create_entry)});
  table.add({"WatchWorkspaceFiles", {},
             handler<proto::WatchWorkspaceFilesRequest>(
                 [](MethodCall call, proto::WatchWorkspaceFilesRequest r) -> rpc::Task<RpcResult<rpc::RpcReply>> {
                   if (auto shape = proto::check_workspace_target(r.target); !shape)
                     co_return std::unexpected(RpcError::bad_params(std::move(shape.error())));
                   auto files = call.services->workspace_files;
                   auto feed = co_await blocking([&] { return watch_workspace_files(*files, r); });
                   if (!feed) co_return std::unexpected(workspace_error(feed.error()));
                   co_return rpc::RpcReply::stream(std::make_unique<FileChangesStream>(std::move(*feed)));
                 })});
}

}  // namespace tavik::engine
