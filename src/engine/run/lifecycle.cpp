/*
 * Builds the method rows that let the application stop the engine, tell it about a quit, change
 * its background settings and wait for its boot. The handlers keep their state in captured
 * handles, and the app-quit flag is the link between them: "AppQuitting" raises it, the observer
 * lowers it when a person's request shows the application is back, and the managed run's idle wait
 * acts on it. Since the rows are open before boot, handlers that need services must cope with none
 * being there yet.
 */
#include "async/watch.hpp"
#include "engine/run/lifecycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "base/log.hpp"
#include "engine/assembly/services.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/run/headless.hpp"
#include "engine/methods/rows.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/warm_start.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine";

struct StopReply {
  bool ok = true;
  static constexpr auto json = json::record<StopReply>("StopReply", json::field<&StopReply::ok>("ok"));
};

// `working` counts chats with work, and stays 0 while the services are not yet assembled.
struct QuitCheckReply {
  bool keep_running = false;
  std::uint64_t working = 0;
  static constexpr auto json =
      json::record<QuitCheckReply>("QuitCheckReply", json::field<&QuitCheckReply::keep_running>("keepRunning"),
                                   json::field<&QuitCheckReply::working>("working"));
};

// `ok` stays true even when some chats could not be interrupted; `stopped` counts the interrupts
// that were queued, not chats that have already ended.
struct AppQuittingReply {
  bool ok = true;
  std::uint64_t stopped = 0;
  static constexpr auto json = json::record<AppQuittingReply>(
      "AppQuittingReply", json::field<&AppQuittingReply::ok>("ok"), json::field<&AppQuittingReply::stopped>("stopped"));
};

struct ReadyReply {
  bool ready = true;
  static constexpr auto json = json::record<ReadyReply>("ReadyReply", json::field<&ReadyReply::ready>("ready"));
};

// The application asks to stop work only with a boolean true; any other
// parameters (none, another type, another shape) leave the work running.
bool stop_work_asked(const json::Value& params) {
  if (!params->is_object()) return false;
  const json::Node* w = params->find("stopWork");
  // The type is checked before the value is read, so {"stopWork":1} and {"stopWork":"true"} both
  // give false.
  return w && w->is_bool() && w->as_bool();
}

// Ends every warm start at once and waits until each has ended.
rpc::Task<void> end_warm_starts(std::shared_ptr<SessionsEngine> sessions) {
  // The by-value parameter keeps the sessions engine alive in the coroutine frame, which matters
  // because "AppQuitting" spawns this detached and replies without waiting.
  auto warm = sessions->warm_starts();
  if (!warm) co_return;
  auto ending = warm->end_all_warm();
  co_await std::move(ending);
}

MethodRow stop_engine(std::shared_ptr<ShutdownRequests> stop) {
  return {"StopEngine", {.before_boot = true},
          handler<NoParams>([stop = std::move(stop)](MethodCall, NoParams) -> rpc::Task<rpc::RpcResult<StopReply>> {
            // The reply leaves first; the run stops half a second later.
            asio::co_spawn(co_await asio::this_coro::executor, stop_later(stop), asio::detached);
            co_return StopReply{};
          })};
}

}  // namespace

void add_headless_methods(MethodTable& table, std::shared_ptr<ShutdownRequests> stop) {
  table.add(stop_engine(std::move(stop)));
}

void add_managed_methods(MethodTable& table, ManagedLifecycle lifecycle) {
  // Three of the handlers below capture their own copy of this path, since `lifecycle` is gone by
  // the time they run.
  const auto data_dir = lifecycle.data_dir;
  table.add(stop_engine(lifecycle.stop));
  table.add({"QuitCheck", {.before_boot = true},
             handler<NoParams>([data_dir](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<QuitCheckReply>> {
               std::size_t working = call.services ? call.services->sessions->chats_with_work().size() : 0;
               // The setting is read from disk on every call, so a change saved by
               // "SetBackgroundSettings" counts at once without a restart.
               co_return QuitCheckReply{keep_running::load(data_dir), working};
             })});
  table.add({"AppQuitting", {.before_boot = true},
             handler<json::Value>([quit = lifecycle.quit](MethodCall call, json::Value params) mutable
                                  -> rpc::Task<rpc::RpcResult<AppQuittingReply>> {
               const bool stop_work = stop_work_asked(params);
               std::size_t stopped = 0;
               const Services* s = call.services.get();
               if (stop_work && s) {
                 for (const auto& chat : s->sessions->chats_with_work()) {
                   auto queued = s->doc_host->queue_command(
                       chat, doc::SessionCommandPayload{doc::SessionCommandPayload::Interrupt{}});
                   if (queued) {
                     // With three working chats and one failed queueing, the reply says 2 and the
                     // quit still goes ahead.
                     ++stopped;
                   } else {
                     TAVIK_LOG_WARN(kTarget, "couldn't stop a chat as the app quit", {"chat", chat},
                                    {"error", queued.error()});
                   }
                 }
               }
               // Warm starts end whether or not stopping work was asked for.
               if (s)
                 asio::co_spawn(co_await asio::this_coro::executor, end_warm_starts(s->sessions), asio::detached);
               TAVIK_LOG_INFO(kTarget, "the app quit: stopping once nothing is pending", {"stop_work", stop_work},
                              {"stopped", stopped});
               // Raised only after the interrupts are queued, so the idle wait starts from a state
               // where the stop requests are already in place.
               quit.set(true);
               co_return AppQuittingReply{true, stopped};
             })});
  table.add({"GetBackgroundSettings", {.before_boot = true},
             handler<NoParams>([data_dir](MethodCall, NoParams) -> rpc::Task<rpc::RpcResult<BackgroundSettings>> {
               co_return BackgroundSettings{keep_running::load(data_dir)};
             })});
  table.add({"SetBackgroundSettings", {.before_boot = true},
             handler<BackgroundSettings>([data_dir](MethodCall, BackgroundSettings settings)
                                             -> rpc::Task<rpc::RpcResult<BackgroundSettings>> {
               if (auto saved = keep_running::save(data_dir, settings.keep_running_after_quit); !saved)
                 co_return std::unexpected(rpc::RpcError::failed("couldn't save: " + saved.error().display()));
               // Echoed only after the save succeeded, so a reply with settings means they are on
               // disk.
               co_return settings;
             })});
}

MethodDispatcher::Observer application_back(QuitWhenIdle quit) {
  return [quit](std::string_view method) mutable {
    // These two methods are part of quitting, so counting them as a return would cancel the quit
    // they announce. Requests not made by a person leave the flag alone too.
    if (method == "QuitCheck" || method == "AppQuitting" || !rpc::caller().is_person()) return;
    // `set` returns the earlier value, so only the first request after a quit is logged; later
    // ones find false already.
    if (quit.set(false)) TAVIK_LOG_INFO(kTarget, "the app is back: the engine keeps running", {"method", method});
  };
}

void add_boot_methods(MethodTable& table, std::shared_ptr<ServicesSource> services) {
  table.add({"EngineReady", {.before_boot = true},
             handler<NoParams>([services = std::move(services)](MethodCall, NoParams)
                                   -> rpc::Task<rpc::RpcResult<ReadyReply>> {
               // A call made during boot stays pending here until the assembly settles.
               auto assembled = co_await services->assembled();
               if (!assembled) {
                 // Closed only says that the channel went away, so it is replaced by a message the
                 // caller can use; other errors pass through unchanged.
                 if (assembled.error().kind == rpc::RpcError::Kind::Closed)
                   co_return std::unexpected(rpc::RpcError::failed("engine assembly ended without a result"));
                 co_return std::unexpected(std::move(assembled.error()));
               }
               co_return ReadyReply{};
             })});
}

}  // namespace tavik::engine
