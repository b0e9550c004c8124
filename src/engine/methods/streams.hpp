#pragma once
// A stream reply that follows a latest-value channel: the current value
// first, then each newer one as it is sent (a slow reader skips to the
// newest), until the channel closes or the caller goes away.

#include <memory>
#include <optional>
#include <utility>

#include "async/watch.hpp"
#include "json/json.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

template <class T, class Convert>
class LatestValueStream final : public rpc::ItemStream {
 public:
  LatestValueStream(async::WatchReceiver<T> receiver, Convert convert)
      : receiver_(std::move(receiver)), convert_(std::move(convert)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    std::optional<json::Value> item;
    if (first_) {
      first_ = false;
      item = current(true);
    } else if (co_await receiver_.changed()) {
      item = current(false);
    }
    co_return item;
  }

 private:
  // Converted while the channel's read lock is held, never across a wait.
  json::Value current(bool mark_seen) {
    auto ref = mark_seen ? receiver_.borrow_and_update() : receiver_.borrow();
    return convert_(*ref);
  }

  async::WatchReceiver<T> receiver_;
  Convert convert_;
  bool first_ = true;
};

template <class T, class Convert>
std::unique_ptr<rpc::ItemStream> latest_value_stream(async::WatchReceiver<T> receiver, Convert convert) {
  return std::make_unique<LatestValueStream<T, Convert>>(std::move(receiver), std::move(convert));
}

}  // namespace tavik::engine
