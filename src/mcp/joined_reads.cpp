#include "mcp/joined_reads.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "mcp/snapshots.hpp"

namespace tavik::mcp {
namespace {

// What two reads have given so far. The reads run on strands of their own,
// so the two slots are filled under the lock.
template <class A, class B>
struct Joint {
  std::mutex mutex;  // guards the slots; never held across a wait
  std::optional<A> a;
  std::optional<B> b;
};

template <class A, class B>
using Pair = std::pair<A, B>;

// Takes both values when both are there.
template <class A, class B>
std::optional<Pair<A, B>> take_both(Joint<A, B>& joint) {
  std::lock_guard lock(joint.mutex);
  if (!joint.a || !joint.b) return std::nullopt;
  return Pair<A, B>(std::move(*joint.a), std::move(*joint.b));
}

// Never ends on its own: the read that finished first waits here until the
// race is decided and it is cancelled.
rpc::Task<void> park() {
  async::WakeNotification never;
  co_await never.wait();
  co_return;
}

// One side of the race: its failure decides the race; its value decides it
// only when the other side's value is in already.
template <class A, class B>
rpc::Task<TavikResult<Pair<A, B>>> first_side(std::shared_ptr<Joint<A, B>> joint, rpc::Task<TavikResult<A>> read) {
  TAVIK_CO_TRY(got, co_await std::move(read));
  {
    std::lock_guard lock(joint->mutex);
    joint->a.emplace(std::move(got));
  }
  std::optional<Pair<A, B>> both = take_both(*joint);
  if (both) co_return std::move(*both);
  co_await park();
  co_return std::unexpected(TavikError::of("abandoned"));
}

template <class A, class B>
rpc::Task<TavikResult<Pair<A, B>>> second_side(std::shared_ptr<Joint<A, B>> joint, rpc::Task<TavikResult<B>> read) {
  TAVIK_CO_TRY(got, co_await std::move(read));
  {
    std::lock_guard lock(joint->mutex);
    joint->b.emplace(std::move(got));
  }
  std::optional<Pair<A, B>> both = take_both(*joint);
  if (both) co_return std::move(*both);
  co_await park();
  co_return std::unexpected(TavikError::of("abandoned"));
}

template <class A, class B>
rpc::Task<TavikResult<Pair<A, B>>> together(rpc::Task<TavikResult<A>> a, rpc::Task<TavikResult<B>> b) {
  auto joint = std::make_shared<Joint<A, B>>();
  auto left = first_side<A, B>(joint, std::move(a));
  auto right = second_side<A, B>(joint, std::move(b));
  auto racing = async::first_of(std::move(left), std::move(right));
  std::variant<TavikResult<Pair<A, B>>, TavikResult<Pair<A, B>>> won = co_await std::move(racing);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::move(std::get<1>(won));
}

}  // namespace

rpc::Task<TavikResult<DevicesSeen>> local_device_and_devices(Tavik tavik) {
  auto id = local_device_id(tavik);
  auto list = devices(tavik);
  auto joined = together(std::move(id), std::move(list));
  TAVIK_CO_TRY(got, co_await std::move(joined));
  co_return DevicesSeen{std::move(got.first), std::move(got.second)};
}

rpc::Task<TavikResult<SpacesAndSessions>> spaces_and_sessions(Tavik tavik) {
  auto s = spaces(tavik);
  auto r = sessions(tavik);
  auto joined = together(std::move(s), std::move(r));
  TAVIK_CO_TRY(got, co_await std::move(joined));
  co_return SpacesAndSessions{std::move(got.first), std::move(got.second)};
}

rpc::Task<TavikResult<SpacesAndDevices>> spaces_and_devices(Tavik tavik) {
  auto s = spaces(tavik);
  auto d = devices(tavik);
  auto joined = together(std::move(s), std::move(d));
  TAVIK_CO_TRY(got, co_await std::move(joined));
  co_return SpacesAndDevices{std::move(got.first), std::move(got.second)};
}

namespace {

rpc::Task<TavikResult<Pair<std::vector<proto::Space>, std::vector<proto::Session>>>> spaces_with_sessions(
    Tavik tavik) {
  auto s = spaces(tavik);
  auto r = sessions(tavik);
  auto joined = together(std::move(s), std::move(r));
  auto got = co_await std::move(joined);
  co_return got;
}

}  // namespace

rpc::Task<TavikResult<ChatsSpacesSessions>> chats_spaces_and_sessions(Tavik tavik) {
  auto c = chats(tavik);
  auto rest = spaces_with_sessions(tavik);
  auto joined = together(std::move(c), std::move(rest));
  TAVIK_CO_TRY(got, co_await std::move(joined));
  co_return ChatsSpacesSessions{std::move(got.first), std::move(got.second.first),
                                std::move(got.second.second)};
}

}  // namespace tavik::mcp
