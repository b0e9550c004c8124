#pragma once
// Parameter records of the terminal and command methods, and the choices
// their methods make from them right after reading: the working directory,
// the foreground time limit and the bytes a terminal write carries.
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "proto/path_text.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Terminals
// ---------------------------------------------------------------------------

// OpenTerminal. `chat_id` names a chat, or a space's canvas as
// "space-canvas:<space id>".
struct OpenTerminalParams {
  std::string chat_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;

  friend bool operator==(const OpenTerminalParams&, const OpenTerminalParams&) = default;

  static constexpr auto json = json::record<OpenTerminalParams>(
      "OpenTerminalParams", json::field<&OpenTerminalParams::chat_id>("chatId"),
      json::field<&OpenTerminalParams::cols>("cols"), json::field<&OpenTerminalParams::rows>("rows"),
      json::field<&OpenTerminalParams::cwd, PathText>("cwd", json::optional_default_none));
};

// The space id of a "space-canvas:<space id>" terminal owner; none for a chat
// id, and for the prefix alone.
std::optional<std::string_view> space_canvas_id(std::string_view chat_id);

// WriteTerminal. A sequenced write (`clientId` and `inputSeq`) carries its
// bytes in Base64 (standard alphabet, padded), so a client's bytes are never
// taken for text; an unsequenced one carries the text to type.
struct WriteTerminalParams {
  std::string terminal_id;
  std::string data;
  std::optional<std::string> client_id;
  std::optional<std::uint64_t> input_seq;

  friend bool operator==(const WriteTerminalParams&, const WriteTerminalParams&) = default;

  // The bytes to write: the text of `data`, or for a sequenced write `data`
  // decoded. A sequenced write whose text is not Base64 is refused with
  // "WriteTerminal data must be base64", a bad-params refusal; nothing is
  // written.
  [[nodiscard]] std::expected<std::string, std::string> bytes() const;
  // Input ordered per client: both the client id and its sequence number.
  bool sequenced() const noexcept { return client_id && input_seq; }

  static constexpr auto json = json::record<WriteTerminalParams>(
      "WriteTerminalParams", json::field<&WriteTerminalParams::terminal_id>("terminalId"),
      json::field<&WriteTerminalParams::data>("data"),
      json::field<&WriteTerminalParams::client_id>("clientId", json::optional_default_none),
      json::field<&WriteTerminalParams::input_seq>("inputSeq", json::optional_default_none));
};

// ResizeTerminal.
struct ResizeTerminalParams {
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const ResizeTerminalParams&, const ResizeTerminalParams&) = default;

  static constexpr auto json = json::record<ResizeTerminalParams>(
      "ResizeTerminalParams", json::field<&ResizeTerminalParams::terminal_id>("terminalId"),
      json::field<&ResizeTerminalParams::cols>("cols"), json::field<&ResizeTerminalParams::rows>("rows"));
};

// SubscribeTerminal. `after_seq`: the last terminal event the subscriber
// holds. `host_replies` reaches the terminal service negated.
struct SubscribeTerminalParams {
  std::string terminal_id;
  std::optional<std::uint64_t> after_seq;
  bool host_replies = false;

  friend bool operator==(const SubscribeTerminalParams&, const SubscribeTerminalParams&) = default;

  static constexpr auto json = json::record<SubscribeTerminalParams>(
      "SubscribeTerminalParams", json::field<&SubscribeTerminalParams::terminal_id>("terminalId"),
      json::field<&SubscribeTerminalParams::after_seq>("afterSeq", json::optional_default_none),
      json::field<&SubscribeTerminalParams::host_replies>("hostReplies", json::defaulted));
};

// TerminalStatus and CloseTerminal.
struct TerminalIdParams {
  std::string terminal_id;

  friend bool operator==(const TerminalIdParams&, const TerminalIdParams&) = default;

  static constexpr auto json = json::record<TerminalIdParams>(
      "TerminalIdParams", json::field<&TerminalIdParams::terminal_id>("terminalId"));
};

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

// RunCommand. In the foreground the method waits `timeout_ms` (120 s when
// none); in the background it answers at once.
struct RunCommandParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> chat_id;
  std::optional<std::uint64_t> timeout_ms;
  bool background = false;

  static constexpr std::chrono::milliseconds kDefaultTimeout{120'000};

  friend bool operator==(const RunCommandParams&, const RunCommandParams&) = default;

  // How long a foreground command is waited for.
  std::chrono::milliseconds foreground_timeout() const;

  static constexpr auto json = json::record<RunCommandParams>(
      "RunCommandParams", json::field<&RunCommandParams::command>("command"),
      json::field<&RunCommandParams::cwd, PathText>("cwd", json::optional_default_none),
      json::field<&RunCommandParams::chat_id>("chatId", json::optional_default_none),
      json::field<&RunCommandParams::timeout_ms>("timeoutMs", json::optional_default_none),
      json::field<&RunCommandParams::background>("background", json::defaulted));
};

// ReadCommandOutput and StopCommand. `tail` asks ReadCommandOutput for the
// tail of the output only; StopCommand ignores it. With `chatId` (text;
// anything else names none) only that chat's commands are reached.
struct CommandIdParams {
  std::string id;
  bool tail = false;
  std::optional<std::string> chat_id;

  friend bool operator==(const CommandIdParams&, const CommandIdParams&) = default;

  static constexpr auto json = json::record<CommandIdParams>(
      "CommandIdParams", json::field<&CommandIdParams::id>("id"),
      json::field<&CommandIdParams::tail>("tail", json::defaulted),
      json::field<&CommandIdParams::chat_id>("chatId", json::lenient));
};

// ListBackgroundCommands and WatchBackgroundCommands: the commands of the
// chat a text `chatId` names, or of every chat. Any parameters read: what
// names no chat asks for all of them.
struct CommandListParams {
  std::optional<std::string> chat_id;

  friend bool operator==(const CommandListParams&, const CommandListParams&) = default;
};

// ---------------------------------------------------------------------------
// Working directory of OpenTerminal and RunCommand
// ---------------------------------------------------------------------------

// The first candidate that names a folder, in order: its text trimmed of
// white space is neither empty nor "~". None of them: "~". The candidates
// are the record's `cwd`, then the chat's working directory, then (for a
// space canvas) the space's folder; the text chosen is resolved afterwards.
std::string_view working_directory_text(std::initializer_list<std::optional<std::string_view>> candidates);

}  // namespace tavik::proto

template <>
struct tavik::json::Codec<tavik::proto::CommandListParams> {
  static bool read(tavik::proto::CommandListParams& out, const Node& v, Reader&) {
    out.chat_id.reset();
    if (const Node* chat = v.is_object() ? v.find("chatId") : nullptr; chat && chat->is_string())
      out.chat_id = std::string(chat->as_string());
    return true;
  }
  static void write(const tavik::proto::CommandListParams& p, Writer& w) {
    w.begin_object();
    if (p.chat_id) {
      w.key("chatId");
      w.string(*p.chat_id);
    }
    w.end_object();
  }
};
