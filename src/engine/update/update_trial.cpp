#include "engine/update/update_trial.hpp"

#include "base/file.hpp"
#include "json/json.hpp"

namespace tavik::engine::update_trial {
namespace {

struct TransactionPhase {
  std::string phase;
  static constexpr auto json =
      json::record<TransactionPhase>("UpdateTransaction", json::field<&TransactionPhase::phase>("phase")).objects_only();
};

}  // namespace

std::optional<std::string> phase(const std::filesystem::path& data_dir) {
  auto text = base::read_file(data_dir / kTransactionFile);
  if (!text) return std::nullopt;
  auto tx = json::read_text<TransactionPhase>(*text);
  if (!tx) return std::nullopt;
  return tx->phase;
}

EngineResult<void> guard(const std::filesystem::path& data_dir) {
  auto current = phase(data_dir);
  if (current && (*current == "trial" || *current == "restoring") && !in_trial())
    return std::unexpected(EngineError::other("Vessik is finishing an update. Try again in a moment."));
  return {};
}

}  // namespace tavik::engine::update_trial
