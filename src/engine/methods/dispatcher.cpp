#include "engine/methods/dispatcher.hpp"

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
  if (!row || !row->handler) co_return std::unexpected(rpc::RpcError::unknown_method(std::move(method)));
  std::shared_ptr<const Services> services;
  if (row->facts.before_boot) {
    services = services_->current();
  } else {
    auto assembled = co_await services_->assembled();
    if (!assembled) co_return std::unexpected(std::move(assembled.error()));
    services = std::move(*assembled);
  }
  // The table outlives the call: this service holds it, and the transport
  // holds this service until the call has answered. The call is built
  // before the wait, not as a temporary inside it, which g++ 12 frees too
  // early in a coroutine.
  MethodCall call{std::move(method), std::move(params), std::move(services), engine_};
  rpc::Task<rpc::HandleResult> answer = row->handler(std::move(call));
  co_return co_await std::move(answer);
}

}  // namespace tavik::engine
