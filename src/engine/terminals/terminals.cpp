#include "engine/terminals/terminals.hpp"

namespace tavik::engine {
namespace {

EngineError not_found() { return EngineError::other("Terminal not found"); }

}  // namespace

std::shared_ptr<Terminals> Terminals::create() {
  std::shared_ptr<Terminals> terminals(new Terminals());
  // The table may outlive the service (the activity tracker holds it).
  terminals->table_->publish_activity = [weak = std::weak_ptr<Terminals>(terminals)] {
    if (auto t = weak.lock()) t->publish_activity();
  };
  return terminals;
}

void Terminals::publish_activity() { activity_.send({}); }

EngineResult<TerminalInfo> Terminals::open(const std::filesystem::path&, std::uint16_t, std::uint16_t,
                                           const TerminalLaunch&) {
  return std::unexpected(EngineError::other("OpenTerminal is not available in this engine yet"));
}

// No terminal is ever open, so every id names none.
EngineResult<void> Terminals::associate_chat(std::string_view, std::string_view) {
  return std::unexpected(not_found());
}
EngineResult<std::unique_ptr<TerminalFeed>> Terminals::subscribe_viewer(std::string_view,
                                                                        std::optional<std::uint64_t>, bool) {
  return std::unexpected(not_found());
}
EngineResult<void> Terminals::write(std::string_view, std::string_view) { return std::unexpected(not_found()); }
EngineResult<void> Terminals::write_sequenced(std::string_view, std::string_view, std::uint64_t, std::string_view) {
  return std::unexpected(not_found());
}
EngineResult<void> Terminals::resize(std::string_view, std::uint16_t, std::uint16_t) {
  return std::unexpected(not_found());
}
EngineResult<void> Terminals::close(std::string_view) { return std::unexpected(not_found()); }
EngineResult<TerminalStatus> Terminals::status(std::string_view) const { return std::unexpected(not_found()); }

}  // namespace tavik::engine
