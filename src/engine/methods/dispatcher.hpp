#pragma once
// The one RPC service of an engine run: it finds the method's row, waits for
// the engine's assembly unless the row is answered before it, makes an
// agent's request its agent gate, and hands the call to the row's handler,
// which reads the parameters and has the row's screen look at an agent's.

#include <functional>
#include <memory>
#include <string>

#include "engine/methods/method_table.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

// Where the dispatcher finds the engine's services. A source never keeps
// them alive: the core owns them, and a call holds them only while it runs,
// so the services go with the core (which releases the instance lock after
// them), whoever still holds a dispatcher.
class ServicesSource {
 public:
  virtual ~ServicesSource() = default;
  // The services once the engine is assembled; the failure to show when the
  // assembly failed, or a closed connection when it ended without a result
  // or the engine is gone.
  virtual rpc::Task<rpc::RpcResult<std::shared_ptr<const Services>>> assembled() = 0;
  // The services if the engine is assembled by now, else none.
  virtual std::shared_ptr<const Services> current() const = 0;
};

// A source for an engine that is already assembled.
std::shared_ptr<ServicesSource> services_ready(std::weak_ptr<const Services> services);

class MethodDispatcher final : public rpc::RpcService {
 public:
  // Runs before every call, known method or not, with the method's name.
  using Observer = std::function<void(std::string_view method)>;

  MethodDispatcher(std::shared_ptr<const MethodTable> table, std::shared_ptr<ServicesSource> services,
                   std::shared_ptr<const EngineInfo> engine, Observer observe = {})
      : table_(std::move(table)),
        services_(std::move(services)),
        engine_(std::move(engine)),
        observe_(std::move(observe)) {}

  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::shared_ptr<const MethodTable> table_;
  std::shared_ptr<ServicesSource> services_;
  std::shared_ptr<const EngineInfo> engine_;
  Observer observe_;
};

}  // namespace tavik::engine
