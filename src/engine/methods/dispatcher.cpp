#include "engine/methods/dispatcher.hpp"

#include "base/co_try.hpp"
#include "engine/methods/agent_gate.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace {

class ReadyServices final : public ServicesSource {
 public:
  explicit ReadyServices(std::weak_ptr<const Services> services) : services_(std::move(services)) {}
  rpc::Task<rpc::RpcResult<std::shared_ptr<const Services>>> assembled() override {
    if (auto services = services_.lock()) co_return services;
    co_return std::unexpected(rpc::RpcError::closed());
  }
  std::shared_ptr<const Services> current() const override { return services_.lock(); }

 private:
  std::weak_ptr<const Services> services_;
};

}  // namespace

std::shared_ptr<ServicesSource> services_ready(std::weak_ptr<const Services> services) {
  return std::make_shared<ReadyServices>(std::move(services));
}

rpc::Task<rpc::HandleResult> MethodDispatcher::handle(std::string method, json::Value params) {
  if (observe_) observe_(method);
  const MethodRow* row = table_->find(method);
  // Every request of an agent passes the gate first, also one its method
  // does not answer, so the gate's refusal is what the agent sees: the
  // row's screen looks at the parameters as sent before anything reads
  // them, and again in the handler, once they are read.
  const bool agent = !rpc::caller().is_person();
  const bool answered = row && row->handler;
  if (!answered && !agent) co_return std::unexpected(rpc::RpcError::unknown_method(std::move(method)));
  std::shared_ptr<const Services> services;
  if (!row || row->facts.before_boot) {
    services = services_->current();
  } else {
    TAVIK_CO_TRY(assembled, co_await services_->assembled());
    services = std::move(assembled);
  }
  std::shared_ptr<AgentGate> gate;
  if (agent) {
    gate = agent_gate(services);
    if (gate) {
      if (auto refused = gate->gone()) co_return std::unexpected(std::move(*refused));
      if (auto refused = gate->foreign_device(*params)) co_return std::unexpected(std::move(*refused));
    }
  }
  if (!answered) co_return std::unexpected(rpc::RpcError::unknown_method(std::move(method)));
  if (gate && row->screen.sent) {
    TAVIK_CO_TRY(sent, row->screen.sent(*gate, std::move(params)));
    params = std::move(sent);
  }
  if (gate && row->facts.calling_chat) {
    TAVIK_CO_TRY(named, name_calling_chat(method, gate->chat(), std::move(params)));
    params = std::move(named);
  }
  // The table outlives the call: this service holds it, and the transport
  // holds this service until the call has answered. The call is built
  // before the wait, not as a temporary inside it, which g++ 12 frees too
  // early in a coroutine.
  const MethodScreen* screen = gate ? &row->screen : nullptr;
  MethodCall call{std::move(method), std::move(params), std::move(services), engine_, std::move(gate), screen};
  rpc::Task<rpc::HandleResult> answer = row->handler(std::move(call));
  co_return co_await std::move(answer);
}

}  // namespace tavik::engine
