/*
 * Keeps the registered harnesses in slots, ready or lazy, and answers lookups, descriptions and
 * update gating from them. Registration goes through store, which fills the slot and then the
 * order list; resolve later swaps a lazy slot for the harness it built. enabled_set filters the
 * order by the disabled list and the installed answer, and descriptors builds on it. Runs enter
 * through wait_for_gate, which pairs the pending set with the harness's gate.
 */
#include "engine/harness/registry.hpp"

#include <algorithm>
#include <utility>

#include "harness/harness.hpp"
#include "proto/invocation.hpp"

namespace tavik::engine {

using proto::HarnessId;

HarnessRegistry::HarnessRegistry() = default;
HarnessRegistry::~HarnessRegistry() = default;

void HarnessRegistry::store(HarnessId id, Slot slot) {
  {
    // The slot is filled and its lock released before the id joins the order, so an id found in
    // the order already has a slot.
    std::lock_guard lock(slots_mutex_);
    slots_.insert_or_assign(id, std::move(slot));
  }
  std::lock_guard lock(order_mutex_);
  if (std::ranges::find(order_, id) == order_.end()) order_.push_back(id);
}

void HarnessRegistry::register_harness(HarnessPtr harness) {
  const HarnessId id = harness->id();  // asked before any lock is taken
  store(id, std::move(harness));
}

void HarnessRegistry::register_lazy(proto::HarnessDescription info, InstalledProbe installed, Constructor construct) {
  // descriptors works out the enabled state on every call, so one passed in here would only be
  // stale.
  info.harness.enabled.reset();
  const HarnessId id = info.harness.id;
  store(id, Lazy{std::move(info), std::move(installed), std::move(construct)});
}

harness::HarnessResult<HarnessRegistry::HarnessPtr> HarnessRegistry::resolve(HarnessId id) {
  // The constructor runs under the lock, so concurrent first calls build a
  // lazy harness once.
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end())
    return std::unexpected(harness::HarnessError::binary_not_found(std::string(proto::harness_display_name(id))));
  if (auto* ready = std::get_if<HarnessPtr>(&it->second)) return *ready;
  // The constructor must not call back into anything that locks slots_mutex_, such as
  // is_installed, because the mutex is already held and not recursive. On failure the slot stays
  // lazy, which is what lets the next call try again.
  auto built = std::get<Lazy>(it->second).construct();
  if (!built) return std::unexpected(std::move(built.error()));
  it->second = *built;
  return std::move(*built);
}

// Nothing is cached: the harness or its probe is asked on every call, so a harness installed while
// the engine runs can show up without being registered again. An unregistered id counts as not
// installed.
bool HarnessRegistry::is_installed(HarnessId id) const {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  if (auto* ready = std::get_if<HarnessPtr>(&it->second)) return (*ready)->installed();
  return std::get<Lazy>(it->second).installed();
}

std::vector<HarnessId> HarnessRegistry::enabled_set() const {
  std::vector<HarnessId> order;
  {
    // Order and disabled list are copied so that neither lock is held when is_installed takes the
    // slots lock. Holding the order lock there would reverse the lock order of descriptors and
    // could deadlock.
    std::lock_guard lock(order_mutex_);
    order = order_;
  }
  std::vector<HarnessId> disabled;
  {
    std::lock_guard lock(prefs_mutex_);
    disabled = prefs_.disabled;
  }
  std::vector<HarnessId> out;
  for (HarnessId id : order) {
    if (id == HarnessId::Mock || std::ranges::find(disabled, id) != disabled.end()) continue;
    if (is_installed(id)) out.push_back(id);
  }
  return out;
}

std::vector<proto::HarnessDescription> HarnessRegistry::descriptors() const {
  // Has to come before the slots lock, which enabled_set takes through is_installed.
  const auto enabled = enabled_set();
  std::lock_guard slots_lock(slots_mutex_);
  std::lock_guard order_lock(order_mutex_);
  std::vector<proto::HarnessDescription> out;
  out.reserve(order_.size());
  for (HarnessId id : order_) {
    auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    proto::HarnessDescription d;
    if (auto* ready = std::get_if<HarnessPtr>(&it->second)) {
      const harness::Harness& h = **ready;
      d.harness.id = h.id();
      d.harness.name = h.name();
      d.harness.supports_steering = h.supports_steering();
      d.harness.steering_mode = h.steering_mode();
      d.harness.reasoning_levels = h.reasoning_levels();
      d.harness.installed = h.installed();
      d.harness.access_modes = h.access_modes();
      d.harness.supports_plan = h.supports_plan();
    } else {
      const Lazy& lazy = std::get<Lazy>(it->second);
      d = lazy.info;
      d.harness.installed = lazy.installed();
    }
    // Set for ready and lazy harnesses alike, from the set computed at the top.
    d.harness.enabled = std::ranges::find(enabled, id) != enabled.end();
    out.push_back(std::move(d));
  }
  return out;
}

std::shared_ptr<HarnessGate> HarnessRegistry::gate(HarnessId id) {
  std::lock_guard lock(gates_mutex_);
  // The lookup inserts an empty pointer for a new id, filled on the next line; later callers for
  // that id share the same gate.
  auto& gate = gates_[id];
  if (!gate) gate = HarnessGate::create();
  return gate;
}

bool HarnessRegistry::update_pending(HarnessId id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(id);
}

bool HarnessRegistry::unless_update_pending(HarnessId id, const std::function<void()>& route) const {
  std::lock_guard lock(pending_mutex_);
  if (pending_.contains(id)) return false;
  // `route` must not call update_pending, set_update_pending or this method, which would lock
  // pending_mutex_ a second time.
  route();
  return true;
}

void HarnessRegistry::set_update_pending(HarnessId id, bool pending) {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending)
      pending_.insert(id);
    else
      pending_.erase(id);
  }
  // Sent after the lock is released and for marking as well as clearing; waiters look at the
  // pending set again themselves.
  pending_changes_.notify();
}

boost::asio::awaitable<HarnessGate::Hold> HarnessRegistry::wait_for_gate(HarnessId id) {
  for (;;) {
    // The version is taken before the look, so a change made after it is
    // not slept through.
    const auto seen = pending_changes_.version();
    if (update_pending(id)) {
      co_await pending_changes_.wait_past(seen);
      continue;
    }
    // If an update was marked meanwhile, this hold goes out of scope at the end of the pass,
    // before the loop waits again, so it does not keep the updater from the gate.
    auto hold = co_await gate(id)->read();
    // An update marked while the hold was granted goes first.
    if (!update_pending(id)) co_return hold;
  }
}

}  // namespace tavik::engine
