// A checkout's change requests: lists, details, diffs, comments and threads.

#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "proto/change_request_params.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;

// Serves requests about GitHub change requests. The checks written here come before any GitHub
// call, so bad input is refused without one. Calls that list, post or change threads are packed as
// a job owning copies of its inputs and run through github(), which waits on a separate thread and
// turns a failure into a code. Detail and diff requests await the source-control service directly,
// and the two checkout requests first resolve the request's path to a known folder. The table at
// the end ties handlers to method names.
constexpr std::string_view kBodyRule = "Comment must contain 1–60000 bytes";
constexpr std::string_view kThreadRule = "Which review thread: its id";
constexpr std::string_view kLineRule =
    "A line comment needs a file, a line from 1, LEFT or RIGHT, and a 40-character commit";

// The answer to ResolveChangeRequestThread. Its field carries the state the service reported back,
// not the one the request asked for.
struct ResolvedReply {
  bool resolved = false;
  static constexpr auto json =
      json::record<ResolvedReply>("ResolvedReply", json::field<&ResolvedReply::resolved>("resolved"));
};

// A GitHub failure as the application reads it: the failure kind's code.
RpcError as_code(const ChangeRequestError& error) { return RpcError::capability(std::string(error.code())); }

// Runs one GitHub request on a thread of its own (it waits on `gh`, which
// may hang until its time limit: never on a thread the person's saves
// need) and maps its failure to a code. `f` owns what it uses; pass it as a
// named object (g++ 12 frees a temporary of a co_await expression twice).
template <class F>
auto github(F f) -> Reply<typename std::invoke_result_t<F&>::value_type> {
  using Result = std::invoke_result_t<F&>;
  // The job's captures travel with it to the other thread. Callers therefore capture p by copy, so
  // the job does not depend on their coroutine frames.
  std::function<Result()> job = std::move(f);
  auto result = co_await on_own_thread("github", std::move(job));
  // Two results are nested. The outer one is false when the thread gave back no result at all,
  // which reads as the general Failed kind; the inner one holds the request's own answer or error.
  if (!result) co_return std::unexpected(as_code(ChangeRequestError{ChangeRequestError::Kind::Failed}));
  if (!*result) co_return std::unexpected(as_code(result->error()));
  co_return std::move(**result);
}

// Each step relies on the one before: the path must resolve first, because the branch name is
// tested in that folder and the watch is opened on it. Without a branch the test is skipped and
// the absent value goes on to the watch. A bad folder or branch is a parameter error, while a
// watch that gives no stream is a failed request.
Reply<rpc::RpcReply> watch_change_request(MethodCall call, proto::CheckoutChangeRequestParams p) {
  const Services& s = *call.services;
  // The lambda borrows s and p. Both stay valid while it runs, because this coroutine's frame
  // holds p and the call that s points into.
  auto folder = co_await blocking([&s, &p] { return resolve_known_checkout(s, p.cwd); });
  if (!folder) co_return std::unexpected(RpcError::bad_params(folder.error()));
  // A branch name from the request reaches git and gh only once git takes
  // it for one.
  if (p.branch && !co_await blocking([&p, &folder] { return valid_branch_name(*folder, *p.branch); }))
    co_return std::unexpected(RpcError::bad_params("branch is not a valid branch name"));
  auto tracker = s.change_requests;
  auto stream = co_await blocking([&tracker, &p, &folder] { return watch_checkout_change_request(tracker, *folder, p.branch); });
  if (!stream) co_return std::unexpected(RpcError::failed(ChangeRequestError{ChangeRequestError::Kind::RepositoryContext}.display()));
  co_return rpc::RpcReply::stream(std::move(stream));
}

// Only an unknown checkout is an error here. A repository named in the request goes through
// remote_repositories; without one the answer is worked out from the folder alone.
Reply<json::Value> repository_of_checkout(MethodCall call, proto::GetChangeRequestRepositoryParams p) {
  const Services& s = *call.services;
  auto folder = co_await blocking([&s, &p] { return resolve_known_checkout(s, p.cwd); });
  if (!folder) co_return std::unexpected(RpcError::bad_params(folder.error()));
  // Whatever cannot be worked out is null, never an error. It may ask gh.
  std::function<std::optional<std::string>()> job = [gh = s.source_control, repository = p.repository,
                                                     folder = *folder] {
    ChangeRequestResolver resolver;
    return repository ? remote_repositories(resolver, *gh, folder, *repository)
                      : change_request_repository(resolver, folder);
  };
  // Either layer may be missing, the thread's result or the repository inside it, and both end as
  // JSON null.
  auto named = co_await on_own_thread("github", std::move(job));
  co_return json::to_value(named ? *named : std::nullopt);
}

Reply<proto::ChangeRequestPage> list_page(MethodCall call, proto::ListChangeRequestPageParams p) {
  if (!proto::valid_pr_repository(p.repository))
    co_return std::unexpected(RpcError::bad_params("repository must be owner/repo"));
  // A cursor is judged only when one is sent; a request without one passes.
  if (p.after && !proto::valid_page_cursor(*p.after))
    co_return std::unexpected(RpcError::bad_params("invalid page cursor"));
  auto job = [gh = call.services->source_control, p] {
    return gh->list_change_request_page(p.repository, p.filter, p.after, p.refresh, p.cached);
  };
  co_return co_await github(std::move(job));
}

// GetChangeRequest and GetChangeRequestDiff read one record.
auto details(bool diff) {
  // One body serves both rows, which differ only in the flag handed to the service. It awaits the
  // service itself instead of going through github(), so this handler takes no thread for the
  // wait.
  return [diff](MethodCall call, proto::GetChangeRequestParams p) -> Reply<json::Value> {
    auto gh = call.services->source_control;
    auto result = co_await gh->await_change_request_details(p.url, p.refresh, p.head_ref_oid, p.base_ref_oid, diff);
    if (!result) co_return std::unexpected(as_code(result.error()));
    co_return std::move(*result);
  };
}

Reply<proto::ChangeRequestComment> post_comment(MethodCall call, proto::PostChangeRequestCommentParams p) {
  if (!proto::valid_comment_body(p.body)) co_return std::unexpected(RpcError::bad_params(std::string(kBodyRule)));
  auto job = [gh = call.services->source_control, p] { return gh->post_change_request_comment(p.url, p.body); };
  co_return co_await github(std::move(job));
}

Reply<proto::ChangeRequestComment> post_review_comment(MethodCall call, proto::PostChangeRequestReviewCommentParams p) {
  // The line is judged before the body.
  if (!proto::valid_review_line(p.line)) co_return std::unexpected(RpcError::bad_params(std::string(kLineRule)));
  if (!proto::valid_comment_body(p.body)) co_return std::unexpected(RpcError::bad_params(std::string(kBodyRule)));
  auto job = [gh = call.services->source_control, p] { return gh->post_review_comment(p.url, p.body, p.line); };
  co_return co_await github(std::move(job));
}

Reply<proto::ChangeRequestComment> reply_thread(MethodCall call, proto::ChangeRequestThreadParams p) {
  // The thread id is judged before the body, so a request wrong in both hears about the thread.
  if (!proto::valid_node_id(p.thread)) co_return std::unexpected(RpcError::bad_params(std::string(kThreadRule)));
  if (!proto::valid_comment_body(p.body)) co_return std::unexpected(RpcError::bad_params(std::string(kBodyRule)));
  auto job = [gh = call.services->source_control, p] { return gh->reply_review_thread(p.url, p.thread, p.body); };
  co_return co_await github(std::move(job));
}

Reply<ResolvedReply> resolve_thread(MethodCall call, proto::ChangeRequestThreadParams p) {
  if (!proto::valid_node_id(p.thread)) co_return std::unexpected(RpcError::bad_params(std::string(kThreadRule)));
  // This tests whether resolved was sent, not its value: false passes as a request to mark the
  // thread unresolved, and only an absent one is refused.
  if (!p.resolved) co_return std::unexpected(RpcError::bad_params("resolved: true or false"));
  auto job = [gh = call.services->source_control, p] {
    return gh->set_review_thread_resolved(p.url, p.thread, *p.resolved);
  };
  TAVIK_CO_TRY(resolved, co_await github(std::move(job)));
  co_return ResolvedReply{resolved};
}

}  // namespace

// Only the watch row announces a stream, since its handler alone answers with RpcReply::stream. No
// row here sets the agents option or passes a screen.
void add_change_request_methods(MethodTable& table) {
  table.add({"WatchCheckoutChangeRequest", {.announces_stream = true},
             handler<proto::CheckoutChangeRequestParams>(watch_change_request)});
  table.add({"GetChangeRequestRepository", {},
             handler<proto::GetChangeRequestRepositoryParams>(repository_of_checkout)});
  table.add({"ListChangeRequestPage", {}, handler<proto::ListChangeRequestPageParams>(list_page)});
  table.add({"GetChangeRequest", {}, handler<proto::GetChangeRequestParams>(details(false))});
  table.add({"GetChangeRequestDiff", {}, handler<proto::GetChangeRequestParams>(details(true))});
  table.add({"PostChangeRequestComment", {}, handler<proto::PostChangeRequestCommentParams>(post_comment)});
  table.add({"PostChangeRequestReviewComment", {},
             handler<proto::PostChangeRequestReviewCommentParams>(post_review_comment)});
  // The reply and resolve rows read the same record: reply_thread uses its body, resolve_thread
  // its resolved flag.
  table.add({"ReplyChangeRequestThread", {}, handler<proto::ChangeRequestThreadParams>(reply_thread)});
  table.add({"ResolveChangeRequestThread", {}, handler<proto::ChangeRequestThreadParams>(resolve_thread)});
}

}  // namespace tavik::engine
