// Sign-in, accounts, organisations and updates.
//
// (Each call of the sign-in service is made before it is awaited: g++ 12
// destroys the temporaries of an awaited expression twice.)
//
// Every account method first asks for the sign-in service and only then
// reads its parameters, so an engine without one answers "auth not
// configured" whatever the parameters hold. Passwords, codes, secrets and
// tokens pass through here and are never logged.

#include <memory>

#include "engine/assembly/services.hpp"
#include "engine/auth/auth.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/methods/streams.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/core/runtime.hpp"
#include "engine/update/updater.hpp"
#include "proto/account_methods.hpp"
#include "proto/account_params.hpp"

namespace tavik::engine {
namespace {

using proto::AccessTokenReply;
using proto::AccountAck;
using proto::ApplyUpdateReply;
using proto::OrgList;
using proto::SignInAddress;

// The handler of an account method: the sign-in service must be there
// before anything else, then `Params` is read (NoParams: nothing is) and
// `f(call, auth, params)` answers. With the method's declaration, `f` must
// answer its reply record.
template <class Params, class F>
MethodHandler with_auth(F f) {
  return handler<json::Value>([f = std::move(f)](MethodCall call, json::Value raw) -> rpc::Task<rpc::HandleResult> {
    std::shared_ptr<Auth> auth = call.services->auth;
    if (!auth) co_return std::unexpected(rpc::RpcError::failed("auth not configured"));
    if constexpr (std::is_same_v<Params, NoParams>) {
      co_return to_reply(co_await f(std::move(call), *auth, NoParams{}));
    } else {
      auto params = proto::read_params<Params>(raw);
      if (!params) co_return std::unexpected(rpc::RpcError::bad_params(params.error().display()));
      co_return to_reply(co_await f(std::move(call), *auth, std::move(*params)));
    }
  });
}

template <class Params, class Result, class F>
MethodHandler with_auth(const proto::Method<Params, Result>&, F f) {
  static_assert(std::is_same_v<std::invoke_result_t<F&, MethodCall, Auth&, Params>, Reply<Result>>,
                "the handler answers another reply than its method declares");
  return with_auth<Params>(std::move(f));
}

// Connected GitHub repositories belong to the account and organisation they
// were connected under; a switch of either forgets them.
void forget_github_repositories(const Services& services) {
  if (services.repo_configs) services.repo_configs->clear_github_repositories();
}

// The handler of an update method: the updater must be there.
template <class F>
MethodHandler with_updater(F f) {
  return handler<NoParams>([f = std::move(f)](MethodCall call, NoParams) -> rpc::Task<rpc::HandleResult> {
    std::shared_ptr<Updater> updater = call.services->updater;
    if (!updater) co_return std::unexpected(rpc::RpcError::failed("updates unavailable"));
    co_return to_reply(co_await f(*updater));
  });
}

}  // namespace

void add_account_methods(MethodTable& table) {
  // SignIn alone takes null (or no params) for "no options".
  table.add(proto::kSignIn, {}, handler<json::Value>([](MethodCall call, json::Value raw) -> Reply<SignInAddress> {
               std::shared_ptr<Auth> auth = call.services->auth;
               if (!auth) co_return std::unexpected(rpc::RpcError::failed("auth not configured"));
               auto options = proto::read_sign_in_options(*raw);
               if (!options) co_return std::unexpected(rpc::RpcError::bad_params(options.error().display()));
               auto url = co_await auth->sign_in(options->screen_hint, options->provider);
               if (!url) co_return std::unexpected(failed(url.error()));
               co_return SignInAddress{std::move(*url)};
             }));
  table.add(proto::kSignInWithPassword, {},
             with_auth(proto::kSignInWithPassword,
                 [](MethodCall, Auth& auth, proto::SignInWithPasswordParams p) -> Reply<AccountAck> {
                   auto task = auth.sign_in_with_password(std::move(p.email), std::move(p.password));
                   if (auto done = co_await std::move(task); !done) co_return std::unexpected(failed(done.error()));
                   co_return AccountAck{};
                 }));
  table.add(proto::kSignUpWithPassword, {},
             with_auth(proto::kSignUpWithPassword,
                 [](MethodCall, Auth& auth, proto::SignUpWithPasswordParams p) -> Reply<SignUpOutcome> {
                   auto task = auth.sign_up_with_password(std::move(p.email), std::move(p.password));
                   auto outcome = co_await std::move(task);
                   if (!outcome) co_return std::unexpected(failed(outcome.error()));
                   co_return std::move(*outcome);
                 }));
  table.add(proto::kCompletePasswordSignUp, {},
             with_auth(proto::kCompletePasswordSignUp,
                 [](MethodCall, Auth& auth, proto::CompletePasswordSignUpParams p) -> Reply<AccountAck> {
                   auto task = auth.complete_password_sign_up(std::move(p.code), std::move(p.browser_secret));
                   if (auto done = co_await std::move(task); !done)
                     co_return std::unexpected(failed(done.error()));
                   co_return AccountAck{};
                 }));
  table.add(proto::kSignOut, {}, with_auth(proto::kSignOut, [](MethodCall call, Auth& auth, NoParams) -> Reply<AccountAck> {
               auth.sign_out();
               forget_github_repositories(*call.services);
               co_return AccountAck{};
             }));
  table.add(proto::kListOrgs, {}, with_auth(proto::kListOrgs, [](MethodCall, Auth& auth, NoParams) -> Reply<OrgList> {
               auto orgs = co_await auth.list_orgs();
               if (!orgs) co_return std::unexpected(failed(orgs.error()));
               co_return OrgList{std::move(*orgs)};
             }));
  table.add(proto::kCreateOrg, {},
             with_auth(proto::kCreateOrg, [](MethodCall call, Auth& auth, proto::CreateOrgParams p) -> Reply<AccountAck> {
               auto task = auth.create_org(std::move(p.name));
               if (auto done = co_await std::move(task); !done) co_return std::unexpected(failed(done.error()));
               forget_github_repositories(*call.services);
               co_return AccountAck{};
             }));
  table.add(proto::kSelectOrg, {},
             with_auth(proto::kSelectOrg, [](MethodCall call, Auth& auth, proto::SelectOrgParams p) -> Reply<AccountAck> {
               auto task = auth.select_org(std::move(p.organization_id));
               if (auto done = co_await std::move(task); !done) co_return std::unexpected(failed(done.error()));
               forget_github_repositories(*call.services);
               co_return AccountAck{};
             }));
  table.add(proto::kAccessToken, {}, with_auth(proto::kAccessToken, [](MethodCall, Auth& auth, NoParams) -> Reply<AccessTokenReply> {
               auto token = co_await auth.fresh_access();
               if (!token) co_return std::unexpected(failed(token.error()));
               // The expiry is the token's own claim, none when it does not read.
               std::optional<std::int64_t> expires_at = token_expiry(*token);
               co_return AccessTokenReply{std::move(*token), expires_at};
             }));
  table.add({"AuthStatus", {}, with_auth<NoParams>([](MethodCall, Auth& auth, NoParams) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(latest_value_stream(
                   auth.watch_state(), [](const AuthState& state) { return state.to_proto(); }));
             })});

  table.add({"UpdateStatus", {}, with_updater([](Updater& updater) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(latest_value_stream(
                   updater.watch_status(), [](const proto::UpdateStatus& status) { return json::to_value(status); }));
             })});
  table.add(proto::kApplyUpdate, {}, with_updater([](Updater& updater) -> Reply<ApplyUpdateReply> {
               // Downloading and staging take as long as the release is big.
               auto applied = co_await Runtime::current()->on_blocking([&] { return updater.apply_update(); });
               if (!applied) co_return std::unexpected(failed(applied.error()));
               co_return ApplyUpdateReply{true, std::move(applied->version), std::move(applied->update_id)};
             }));
}

}  // namespace tavik::engine
