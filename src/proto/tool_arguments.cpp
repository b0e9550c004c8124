/*
 * Turns a tool's name into a ToolName, and that value into the choice of record its JSON arguments
 * are read as. Reading checks only the JSON's shape; the functions in the second half take fields
 * of the records already read and turn free strings into enumerations, absent or oversized numbers
 * into usable ones, and refuse a batch of the wrong size. Failures come back as values of two
 * types, one for arguments that do not read and one for names or sizes refused afterwards. The
 * only shared data is a constant table.
 */
#include "proto/tool_arguments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

struct Entry {
  ToolName tool;
  std::string_view name;
};

// Row order must follow the enumeration. A new enumerator needs a row at its own position and a
// larger array size. A row left out without lowering the size leaves a zeroed entry at the end,
// whose tool is Whoami (0) at index 23, and that stops the build.
constexpr std::array<Entry, 24> kTools = {{
    {ToolName::Whoami, "whoami"},
    {ToolName::ListDevices, "list_devices"},
    {ToolName::DeviceStats, "device_stats"},
    {ToolName::ListProjects, "list_projects"},
    {ToolName::ListHarnesses, "list_harnesses"},
    {ToolName::ListModels, "list_models"},
    {ToolName::ListChats, "list_chats"},
    {ToolName::GetChat, "get_chat"},
    {ToolName::ReadChat, "read_chat"},
    {ToolName::CreateChat, "create_chat"},
    {ToolName::CreateChats, "create_chats"},
    {ToolName::SendMessage, "send_message"},
    {ToolName::SendMessages, "send_messages"},
    {ToolName::ArchiveChat, "archive_chat"},
    {ToolName::InterruptChat, "interrupt_chat"},
    {ToolName::WaitForTurn, "wait_for_turn"},
    {ToolName::RespondToInput, "respond_to_input"},
    {ToolName::WaitOnBackground, "wait_on_background"},
    {ToolName::ShowImage, "show_image"},
    {ToolName::ShowVisual, "show_visual"},
    {ToolName::RunCommand, "run_command"},
    {ToolName::CommandOutput, "command_output"},
    {ToolName::StopCommand, "stop_command"},
    {ToolName::ListCommands, "list_commands"},
}};

// tool_name indexes the table by the enumeration's value.
constexpr bool in_declaration_order() {
  for (std::size_t i = 0; i < kTools.size(); ++i)
    if (static_cast<std::size_t>(kTools[i].tool) != i) return false;
  return true;
}
static_assert(in_declaration_order());

// Names the variant's alternative by type, so the result holds exactly T. The caller can tell
// DeviceArgs from ListArgs although both have the same single field.
template <class T>
std::expected<ToolArguments, ToolArgumentsError> read_as(const json::Node& arguments) {
  auto args = read_tool_arguments<T>(arguments);
  if (!args) return std::unexpected(std::move(args).error());
  return ToolArguments(std::in_place_type<T>, std::move(*args));
}

}  // namespace

// Compares whole names byte for byte, without trimming or folding case: "Send_Message" gives none.
std::optional<ToolName> tool_named(std::string_view name) {
  for (const Entry& e : kTools)
    if (e.name == name) return e.tool;
  return std::nullopt;
}

// Does no range check, so the value must be a declared enumerator.
std::string_view tool_name(ToolName tool) {
  return kTools[static_cast<std::size_t>(tool)].name;
}

std::expected<ToolArguments, ToolArgumentsError> parse_tool_arguments(ToolName tool,
                                                                      const json::Node& arguments) {
  using enum ToolName;
  switch (tool) {
    // The arguments are not looked at here, so these two tools cannot fail on malformed ones.
    case Whoami:
    case ListDevices:
      return ToolArguments(NoArguments{});
    case DeviceStats:
    case ListProjects:
    case ListHarnesses:
      return read_as<DeviceArgs>(arguments);
    case ListModels:
      return read_as<ListModelsArgs>(arguments);
    case ListChats:
      return read_as<ListChatsArgs>(arguments);
    case GetChat:
    case InterruptChat:
      return read_as<ChatArgs>(arguments);
    case ReadChat:
      return read_as<ReadChatArgs>(arguments);
    case CreateChat:
      return read_as<CreateChatArgs>(arguments);
    case CreateChats:
    case SendMessages:
      return read_as<BatchArgs>(arguments);
    case SendMessage:
      return read_as<SendArgs>(arguments);
    case ArchiveChat:
      return read_as<ArchiveArgs>(arguments);
    case WaitForTurn:
      return read_as<WaitArgs>(arguments);
    case RespondToInput:
      return read_as<RespondArgs>(arguments);
    case WaitOnBackground:
      return read_as<WaitOnBackgroundArgs>(arguments);
    case ShowImage:
      return read_as<ShowImageArgs>(arguments);
    case ShowVisual:
      return read_as<ShowVisualArgs>(arguments);
    case RunCommand:
      return read_as<RunArgs>(arguments);
    case CommandOutput:
    case StopCommand:
      return read_as<IdArgs>(arguments);
    case ListCommands:
      return read_as<ListArgs>(arguments);
  }
  // Every enumerator returns above. A new one needs its own case, since reaching this line is
  // undefined behaviour.
  std::unreachable();
}

namespace {

// Reads the text as a JSON string through E's own reader, so the accepted spellings are those of
// E's JSON form and no second list is kept here. Trimming affects only the match: the refusal
// quotes the text as given, outer spaces included.
template <class E>
std::expected<E, ToolNameError> accepted_name(std::string_view given, std::string_view what) {
  const json::Value text = json::to_value(std::string(unicode::trim(given)));
  auto value = json::read_value<E>(*text);
  if (!value)
    return std::unexpected(
        ToolNameError{"unknown " + std::string(what) + ": " + unicode::quoted_text(given)});
  return *value;
}

// Only an absent value takes the fallback; a given 0 stays 0. With 600 and 3600, none gives 600,
// 9000 gives 3600 and 0 gives 0.
std::uint64_t bounded(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t ceiling) {
  return std::min(given.value_or(fallback), ceiling);
}

}  // namespace

std::expected<HarnessId, ToolNameError> accepted_harness(std::string_view given) {
  return accepted_name<HarnessId>(given, "harness");
}

std::expected<ReasoningLevel, ToolNameError> accepted_reasoning(std::string_view given) {
  return accepted_name<ReasoningLevel>(given, "reasoning level");
}

std::expected<SandboxLevel, ToolNameError> accepted_sandbox(std::string_view given) {
  return accepted_name<SandboxLevel>(given, "sandbox");
}

std::expected<AccessMode, ToolNameError> accepted_access(std::string_view given) {
  return accepted_name<AccessMode>(given, "access");
}

std::expected<SendMode, ToolNameError> accepted_send_mode(const std::optional<std::string>& given) {
  // Unlike the names above, the mode is not trimmed, so " run" is refused. Testing for absence
  // first makes the later dereferences valid.
  if (!given || *given == "auto") return SendMode::Auto;
  if (*given == "run") return SendMode::Run;
  if (*given == "steer") return SendMode::Steer;
  if (*given == "queue") return SendMode::Queue;
  return std::unexpected(ToolNameError{"unknown mode " + unicode::quoted_text(*given) +
                                       "; expected auto, run, steer, or queue"});
}

std::uint64_t chat_list_limit(const ListChatsArgs& args) {
  // The lower bound is applied last, to lift a given 0: none gives 50, 0 gives 1, 900 gives 500.
  return std::max<std::uint64_t>(1, bounded(args.limit, 50, 500));
}

std::uint64_t transcript_limit(const ReadChatArgs& args) {
  return std::max<std::uint64_t>(1, bounded(args.limit, 40, 500));
}

std::uint64_t turn_wait_secs(std::optional<std::uint64_t> timeout_secs) {
  // No lower bound here, so a timeout of 0 stays 0 seconds.
  return bounded(timeout_secs, 600, 3600);
}

std::uint64_t command_wait_secs(const RunArgs& args) {
  return bounded(args.timeout_secs, 120, 600);
}

std::expected<void, ToolNameError> check_batch_size(const BatchArgs& args) {
  if (args.requests.empty() || args.requests.size() > 32)
    return std::unexpected(ToolNameError{"requests must contain between 1 and 32 items"});
  return {};
}

}  // namespace tavik::proto
