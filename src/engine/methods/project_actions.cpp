// A space's project actions: listing, saving and deleting them, running one
// in a terminal for a chat of the space, and taking the outcome of the setup
// action a chat's new worktree started.

#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/repos/repos.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/project_actions.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

// Wraps the fixed sentences for conditions these handlers check themselves; errors that come back
// from a service go through `failed` instead.
RpcError refused(std::string text) { return RpcError::failed(std::move(text)); }

// A store change of a space on this device, run on the blocking pool.
template <class F>
rpc::Task<RpcResult<ProjectActionsView>> on_space(const MethodCall& call, std::string_view space_id, F change) {
  // A space that does not resolve ends the call here, before the store is touched. `call` and
  // `space_id` are borrowed, so the caller has to keep both alive until this task finishes; the
  // handlers below do so by awaiting it directly.
  TAVIK_CO_TRY(space, project_space(*call.services, space_id));
  auto store = call.services->project_actions;
  // The closure borrows `store`, `space` and `change` from this coroutine's frame, which stays in
  // place while the await is suspended. Starting the work without awaiting it would leave those
  // references dangling.
  auto view = co_await blocking([&] { return change(*store, space); });
  if (!view) co_return std::unexpected(failed(view.error()));
  co_return std::move(*view);
}

// Checks what the chat record alone can tell first, then does the folder and launch work on the
// blocking pool, and last ties the new terminal to the chat.
rpc::Task<RpcResult<SetupActionLaunch>> run_project_action(MethodCall call, proto::RunProjectActionParams p) {
  const Services& s = *call.services;
  TAVIK_CO_TRY(space, project_space(s, p.space_id));
  auto chat = s.workspace->chat(p.chat_id);
  if (!chat) co_return std::unexpected(failed(chat.error()));
  // The lookup answers in two layers: an outer error means it failed, an empty inner value means
  // there is no such chat. Both must be ruled out before `(*chat)->` is used below.
  if (!*chat) co_return std::unexpected(refused("Project chat not found"));
  // Where the chat lives is asked before which space it is in: another
  // device's chat has no folder here whatever its space.
  if ((*chat)->device_id != s.device_id) co_return std::unexpected(refused("Project chat belongs to another device"));
  if ((*chat)->space_id != p.space_id) co_return std::unexpected(refused("Project chat belongs to another space"));
  // Guards the dereference of `cwd` that follows.
  if (!(*chat)->cwd) co_return std::unexpected(refused("Project chat has no checkout"));

  const std::string chat_folder = *(*chat)->cwd;
  auto launched = co_await blocking([&]() -> RpcResult<SetupActionLaunch> {
    auto checkout = repos::checkout_for_folder(space.path, chat_folder);
    if (!checkout) return std::unexpected(refused("Project chat checkout is unavailable"));
    std::error_code ec;
    // `canonical` resolves symlinks and fails on a path that does not exist; the `error_code`
    // overload reports that as a value, so it becomes a refusal and not an exception.
    const std::filesystem::path root = std::filesystem::canonical(space.path, ec);
    if (ec) return std::unexpected(refused("Project root is unavailable"));
    // The action is looked up under `space.path` as the space gives it; the resolved `root` goes
    // to the launch alone.
    auto action = s.project_actions->action(p.space_id, space.path, p.action_id);
    if (!action) return std::unexpected(failed(action.error()));
    if (!*action) return std::unexpected(refused("Project action not found"));
    auto launch = run_setup_action(*s.terminals, **action, root, *checkout, p.cols, p.rows);
    if (!launch) return std::unexpected(failed(launch.error()));
    return std::move(*launch);
  });
  // A refusal from the closure is passed on unchanged; past this line `launched` holds a value and
  // its terminal id can be read.
  if (!launched) co_return launched;
  // The terminal stays open when binding it fails: the person can still use
  // or close it.
  if (auto bound = s.terminals->associate_chat(launched->terminal.id, p.chat_id); !bound)
    co_return std::unexpected(failed(bound.error()));
  co_return launched;
}

// Written as {"ready":false} with no other key, unlike the reply below, which writes its two
// outcome keys even when they are empty.
struct NothingPending {
  bool ready = false;
  static constexpr auto json = json::record<NothingPending>("NothingPending", json::field<&NothingPending::ready>("ready"));
};

// The outcome taken, null where it has nothing.
struct SetupHandoffReply {
  bool ready = true;
  std::optional<SetupActionLaunch> setup_action;
  std::optional<std::string> setup_error;

  // An outcome that carries just an error is written with "ready":true, "setupAction":null and the
  // text under "setupError".
  static constexpr auto json = json::record<SetupHandoffReply>(
      "SetupHandoffReply", json::field<&SetupHandoffReply::ready>("ready"),
      json::field<&SetupHandoffReply::setup_action>("setupAction", json::optional, json::null_when_absent),
      json::field<&SetupHandoffReply::setup_error>("setupError", json::optional, json::null_when_absent));
};

}  // namespace

// Each row has empty facts, so these methods are closed to agents, have no lane to keep their
// order, and are not answered before the engine is assembled. The handlers rely on the last point
// when they dereference `call.services` unchecked.
void add_project_action_methods(MethodTable& table) {
  table.add({"ListProjectActions", {},
             handler<proto::ListProjectActionsParams>(
                 [](MethodCall call, proto::ListProjectActionsParams p) -> rpc::Task<RpcResult<ProjectActionsView>> {
                   co_return co_await on_space(call, p.space_id, [](ProjectActionsStore& store, const proto::Space& space) {
                     return store.actions(space);
                   });
                 })});
  table.add({"UpsertProjectAction", {},
             handler<proto::UpsertProjectActionParams>(
                 [](MethodCall call, proto::UpsertProjectActionParams p) -> rpc::Task<RpcResult<ProjectActionsView>> {
                   // The closure holds `p` by reference; `p` lives in this handler's frame, which
                   // outlasts the awaited `on_space`.
                   co_return co_await on_space(call, p.space_id, [&](ProjectActionsStore& store, const proto::Space& space) {
                     return store.upsert(space, p.action_id, p.action);
                   });
                 })});
  table.add({"DeleteProjectAction", {},
             handler<proto::DeleteProjectActionParams>(
                 [](MethodCall call, proto::DeleteProjectActionParams p) -> rpc::Task<RpcResult<ProjectActionsView>> {
                   co_return co_await on_space(call, p.space_id, [&](ProjectActionsStore& store, const proto::Space& space) {
                     return store.remove(space, p.action_id);
                   });
                 })});
  table.add({"RunProjectAction", {}, handler<proto::RunProjectActionParams>(run_project_action)});
  table.add({"TakeProjectActionSetup", {},
             handler<proto::TakeProjectActionSetupParams>(
                 [](MethodCall call, proto::TakeProjectActionSetupParams p) -> rpc::Task<RpcResult<json::Value>> {
                   // No outcome is an ordinary answer, not an error. The two cases are different
                   // record types, which is why this handler returns a plain `json::Value`.
                   auto outcome = call.services->project_actions->take_setup_handoff(p.command_id, p.chat_id);
                   if (!outcome) co_return json::to_value(NothingPending{});
                   co_return json::to_value(
                       SetupHandoffReply{true, std::move(outcome->setup_action), std::move(outcome->setup_error)});
                 })});
}

}  // namespace tavik::engine
