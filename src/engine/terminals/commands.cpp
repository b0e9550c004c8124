#include "engine/terminals/commands.hpp"

#include "base/text.hpp"

namespace tavik::engine {
namespace {

EngineError empty_command() { return EngineError::other("The command is empty"); }

}  // namespace

EngineError no_such_command(std::string_view id) {
  return EngineError::other("No command " + std::string(id) +
                            " on this device (it may have ended over an hour ago, or Vessik restarted there)");
}

EngineResult<CommandStatus> Commands::start(std::string_view command, const std::filesystem::path&,
                                            std::optional<std::string_view>) {
  if (base::trim_ascii_space(command).empty()) return std::unexpected(empty_command());
  return std::unexpected(EngineError::other("RunCommand is not available in this engine yet"));
}

// No background command is ever started, so every id names none.
EngineResult<CommandStatus> Commands::read(std::string_view id, std::optional<std::string_view>) const {
  return std::unexpected(no_such_command(id));
}
EngineResult<CommandOutputTail> Commands::tail(std::string_view id, std::optional<std::string_view>) const {
  return std::unexpected(no_such_command(id));
}
EngineResult<CommandStatus> Commands::stop(std::string_view id, std::optional<std::string_view>) {
  return std::unexpected(no_such_command(id));
}
std::vector<CommandStatus> Commands::list(std::optional<std::string_view>) const { return {}; }

CommandListWatch Commands::watch(std::optional<std::string> chat_id) const {
  return CommandListWatch(weak_from_this(), changed_.subscribe(), std::move(chat_id));
}

CommandListWatch::CommandListWatch(std::weak_ptr<const Commands> commands,
                                   async::WatchReceiver<std::monostate> changes, std::optional<std::string> chat_id)
    : commands_(std::move(commands)), changes_(std::move(changes)), chat_id_(std::move(chat_id)) {}

boost::asio::awaitable<std::optional<json::Value>> CommandListWatch::next() {
  if (!std::exchange(first_, false) && !co_await changes_.changed()) co_return std::nullopt;
  auto commands = commands_.lock();
  if (!commands) co_return std::nullopt;
  co_return json::to_value(commands->list(chat_id_));
}

EngineResult<CommandRunResult> run_command_request(Commands&, std::string_view command, const std::filesystem::path&,
                                                   std::chrono::milliseconds) {
  if (base::trim_ascii_space(command).empty()) return std::unexpected(empty_command());
  return std::unexpected(EngineError::other("RunCommand is not available in this engine yet"));
}

}  // namespace tavik::engine
