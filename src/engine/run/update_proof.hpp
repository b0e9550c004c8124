#pragma once
// What a running engine hands the update trial's proof: its port, its
// updater, how it reads its data, and what it does once the update is
// committed.
#include <cstdint>
#include <memory>

#include "engine/update/update_trial.hpp"

namespace tavik::engine {

struct Services;

// The proof for the engine of `services` answering on `port`: once committed
// it recovers the sessions the trial left alone and lets queued messages be
// delivered again.
update_trial::Proof trial_proof(const std::shared_ptr<const Services>& services, std::uint16_t port);

}  // namespace tavik::engine
