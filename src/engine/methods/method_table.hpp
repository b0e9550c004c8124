#pragma once
// The engine's methods, one row each: the name, who may call it, the lane
// that keeps its order, whether it is answered while the engine is still
// being assembled, and its handler. Each service's rows are declared in
// `engine/methods/<service>.cpp`; a run builds one table from them (and the
// rows of its own lifecycle) and serves it through `MethodDispatcher`. The
// table is also the transport's policy, so the transport needs no method
// names.
//
//   MethodTable table = engine_methods();
//   add_headless_methods(table, stop);
//   auto methods = std::make_shared<const MethodTable>(std::move(table));
//   serve(methods /* the policy */, std::make_shared<MethodDispatcher>(methods, source));

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "rpc/method_policy.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

struct Services;
struct EngineInfo;
class AgentGate;
struct MethodScreen;

// What the transport and the dispatcher need to know of a method.
struct MethodFacts {
  bool agents = false;            // open to agents; the person's alone otherwise
  bool calling_chat = false;      // acts on the calling agent's chat only; the screen binds it
  bool before_boot = false;       // answered while the engine is still being assembled
  bool announces_stream = false;  // a stream reply opens with {"stream":true}
  // The parameter whose text names the request's lane: requests of one lane
  // on one connection are handled in arrival order. Empty: no lane.
  std::string_view lane_key;
};

// One call as a handler receives it.
struct MethodCall {
  std::string method;
  json::Value params;
  // The engine's services; none only for a row answered before the engine
  // is assembled, while it still is.
  std::shared_ptr<const Services> services;
  std::shared_ptr<const EngineInfo> engine;
  // An agent's request: the gate it is screened by, and the row's screen
  // (none when the row has none). Both are none for the person.
  std::shared_ptr<AgentGate> gate;
  const MethodScreen* screen = nullptr;
};

using MethodHandler = std::function<rpc::Task<rpc::HandleResult>(MethodCall)>;

// What an agent may do with a method beyond calling it, only for agents:
// first on its parameters as sent, before they are read, then on the record
// once it is read; either step refuses the request or rewrites what it is
// given. Built with `screen<Params>(...)` (rows.hpp), for the record the
// row's handler reads.
struct MethodScreen {
  // The parameters as sent: the refusal, or the parameters to read (as sent
  // or rewritten). None: they are read as sent.
  std::function<rpc::RpcResult<json::Value>(AgentGate&, json::Value)> sent;
  const std::type_info* params = nullptr;
  // `record` points to a `*params`.
  std::function<rpc::Task<rpc::RpcResult<void>>(AgentGate&, void* record)> run;
  // The same on the parameters as sent: read, screened and written back
  // with the record's description, or the refusal (also a failed read).
  std::function<rpc::Task<rpc::RpcResult<json::Value>>(AgentGate&, const json::Value&)> rewritten;

  explicit operator bool() const { return sent || run; }
};

struct MethodRow {
  std::string_view name;  // a string literal: the table keys on it
  MethodFacts facts;
  // None: the method is declared (its facts hold) but its service does not
  // answer it in this engine, so it is an unknown method.
  MethodHandler handler;
  // An agent's request passes it before and after its parameters are read.
  MethodScreen screen;
};

class MethodTable final : public rpc::MethodPolicy {
 public:
  // A name declared twice, or a row bound to the calling chat whose screen
  // does not bind it, is a programming error: the process stops.
  void add(MethodRow row);
  // The row of a method declared in `proto` (its name from the declaration).
  template <class Method>
  void add(const Method& method, MethodFacts facts, MethodHandler handler, MethodScreen screen = {}) {
    add(MethodRow{method.name, facts, std::move(handler), std::move(screen)});
  }
  const MethodRow* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

  rpc::MethodTraits traits(std::string_view method) const override;
  std::optional<std::string> lane(std::string_view method, const json::Node& params) const override;

 private:
  std::map<std::string_view, MethodRow, std::less<>> rows_;
};

// Every row of the engine's own services, as every run serves them; the runs
// add the rows of their lifecycle.
MethodTable engine_methods();

// Rows of each service, in the files of engine/methods.
void add_engine_info_methods(MethodTable& table);
void add_watch_methods(MethodTable& table);
void add_doc_message_methods(MethodTable& table);
void add_chat_methods(MethodTable& table);
void add_queue_methods(MethodTable& table);
void add_chat_focus_methods(MethodTable& table);
void add_repository_methods(MethodTable& table);
void add_repo_config_methods(MethodTable& table);
void add_change_request_methods(MethodTable& table);
void add_folder_methods(MethodTable& table);
void add_workspace_file_methods(MethodTable& table);
void add_terminal_methods(MethodTable& table);
void add_command_methods(MethodTable& table);
void add_project_action_methods(MethodTable& table);
void add_account_methods(MethodTable& table);
void add_device_methods(MethodTable& table);
void add_harness_methods(MethodTable& table);
void add_upload_methods(MethodTable& table);
void add_visual_methods(MethodTable& table);

}  // namespace tavik::engine
