/*
 * These tests pin down who gets the gate and when, by reading a string to which each task adds its
 * letter once admitted. `take` spawns a `holder`, which parks its hold in an optional owned by the
 * test, so resetting that optional releases the gate. Waiters get in only when `settle` runs the
 * context again.
 */
#include "async/rw_gate.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "support/runtime.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using testing::settle;

// The pointers must stay valid until the task ends; a wait that is cancelled reaches neither the
// letter nor `out`.
asio::awaitable<void> holder(std::shared_ptr<RwGate> gate, bool exclusive, std::optional<RwGate::Hold>* out,
                             std::string* order, char name) {
  RwGate::Hold hold;
  if (exclusive) {
    hold = co_await gate->lock();
  } else {
    hold = co_await gate->lock_shared();
  }
  *order += name;
  out->emplace(std::move(hold));
}

// A task that takes the gate and keeps its hold in `out`, noting `name` in
// `order` once it holds it.
void take(asio::io_context& io, const std::shared_ptr<RwGate>& gate, bool exclusive, std::optional<RwGate::Hold>& out,
          std::string& order, char name, asio::cancellation_slot slot = {}) {
  asio::co_spawn(io, holder(gate, exclusive, &out, &order, name), asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(RwGate, SharedTogetherExclusiveAloneInTheOrderAsked) {
  asio::io_context io;
  auto gate = RwGate::create();
  std::string order;
  std::optional<RwGate::Hold> a, b, w, c;
  take(io, gate, false, a, order, 'a');
  take(io, gate, false, b, order, 'b');
  take(io, gate, true, w, order, 'w');
  take(io, gate, false, c, order, 'c');  // behind the writer
  settle(io);
  // 'c' stays out although only shared holds are active, because 'w' asked first.
  EXPECT_EQ(order, "ab");
  a.reset();
  settle(io);
  // One shared hold, b's, is still enough to keep the writer waiting.
  EXPECT_EQ(order, "ab");
  b.reset();
  settle(io);
  EXPECT_EQ(order, "abw");
  w.reset();
  settle(io);
  EXPECT_EQ(order, "abwc");
}

TEST(RwGate, ADroppedWaiterLeavesTheQueue) {
  asio::io_context io;
  auto gate = RwGate::create();
  std::string order;
  std::optional<RwGate::Hold> first, dropped, next;
  asio::cancellation_signal stop;
  take(io, gate, true, first, order, '1');
  take(io, gate, true, dropped, order, 'x', stop.slot());
  take(io, gate, true, next, order, '2');
  settle(io);
  // Cancelled while '1' still holds the gate, so 'x' leaves from the queue and the release below
  // admits '2'.
  stop.emit(asio::cancellation_type::all);
  settle(io);
  first.reset();
  settle(io);
  EXPECT_EQ(order, "12");
  // A hold moved elsewhere releases where it ends.
  RwGate::Hold moved = std::move(*next);
  // This destroys only the emptied hold; `moved` still has the gate exclusively, so '3' must wait.
  next.reset();
  std::optional<RwGate::Hold> last;
  take(io, gate, false, last, order, '3');
  settle(io);
  EXPECT_EQ(order, "12");
  moved.release();
  settle(io);
  EXPECT_EQ(order, "123");
}

}  // namespace
}  // namespace tavik::async
