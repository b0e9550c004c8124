/*
 * Builds a proof whose two callbacks reach the engine through a weak pointer, so keeping the proof
 * does not keep the services alive through them.
 */
#include "engine/run/update_proof.hpp"

#include "base/log.hpp"
#include "engine/assembly/services.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/update/updater.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine";

}  // namespace

update_trial::Proof trial_proof(const std::shared_ptr<const Services>& services, std::uint16_t port) {
  std::weak_ptr<const Services> weak = services;
  update_trial::Proof proof;
  proof.port = port;
  proof.updater = services->updater;
  // Only the success of the read counts: the chats themselves are dropped, and a read error is
  // passed on unchanged.
  proof.read_data = [weak]() -> EngineResult<void> {
    auto s = weak.lock();
    if (!s) return std::unexpected(EngineError::other("the engine is stopping"));
    auto chats = s->workspace->read_chats();
    if (!chats) return std::unexpected(chats.error());
    return {};
  };
  // Recovery runs before the quiesce is lifted, so stale sessions are dealt with before queued
  // messages move again. A failed recovery is only logged, and the quiesce is lifted all the same.
  proof.after_commit = [weak] {
    auto s = weak.lock();
    if (!s) return;
    auto recovered = s->sessions->recover_stale();
    if (!recovered)
      TAVIK_LOG_ERROR(kTarget, "stale-session recovery failed", {"error", recovered.error()});
    else if (*recovered > 0)
      TAVIK_LOG_INFO(kTarget, "stale sessions recovered after the update", {"recovered", *recovered});
    s->doc_host->lift_quiesce();
  };
  return proof;
}

}  // namespace tavik::engine
