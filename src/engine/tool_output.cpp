/*
 * Turns a command's journaled result into pages of text to show. `read` finds the exchange, and
 * `read_exchange` cuts one page out of the redacted tail that `command_output_end` builds. That
 * tail is built anew for each page, so offsets count bytes of the redacted, shortened text and not
 * of the raw output. Nothing is held between calls: the caller passes `next_offset` back in until
 * `done`.
 */
#include "engine/tool_output.hpp"

#include "proto/redact.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kSecretsNotice = "(output not kept: may contain secrets)";

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so a cut just before one
// would split a character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// A last line without its newline counts too: "a\nb" and "a\nb\n" both give 2.
std::uint64_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) n += c == '\n';
  return n + (s.back() != '\n');
}

}  // namespace

ToolOutputError ToolOutputError::from(store::JournalError e) {
  if (auto* io = std::get_if<base::IoError>(&e.error)) return {Kind::Io, std::move(*io)};
  return {Kind::Json, std::get<json::Error>(std::move(e.error))};
}

std::string ToolOutputError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + std::get<base::IoError>(cause).display();
    case Kind::Json: return "json: " + std::get<json::Error>(cause).display();
    case Kind::NotCommand: return "Only a command's output can be shown in full.";
    case Kind::NotFinished: return "This command has no output yet.";
    case Kind::Unavailable: return "This command's whole output isn't kept on the device that ran it.";
    case Kind::BadOffset: return "That offset isn't inside the output.";
  }
  return {};
}

std::string_view journal_chat(std::string_view chat_id) {
  auto at = chat_id.find(kSubAgentMarker);
  return at == std::string_view::npos ? chat_id : chat_id.substr(0, at);
}

// Blank output gives no tail at all. Redaction runs on the whole text before the cut, since a
// secret straddling the cut could no longer be recognised from its second half. The size reported
// is that of the raw output, and `lines` counts the redacted text before anything is dropped.
std::optional<OutputTail> command_output_end(std::string_view command, std::string_view output,
                                             std::size_t byte_limit) {
  if (blank(output)) return std::nullopt;
  if (proto::command_prints_secrets(command)) return OutputTail{std::string(kSecretsNotice), output.size(), 1, false};
  std::string redacted = proto::redact_command_output(output);
  OutputTail tail{std::move(redacted), output.size(), 0, false};
  tail.lines = count_lines(tail.text);
  if (tail.text.size() <= byte_limit) return tail;

  std::size_t start = tail.text.size() - byte_limit;
  // The text is longer than the limit here, so `start` is at least 1 and `start - 1` is a valid
  // index.
  if (tail.text[start - 1] != '\n') {
    // Start after the next line end, so the kept part begins a line; a
    // single line longer than the limit starts at a character boundary.
    auto nl = tail.text.find('\n', start);
    // With a limit of 4, "ab\ncdef\ngh" gives start 6, inside "cdef"; the newline at 7 moves it to
    // 8 and "gh" is kept. A newline that is the very last byte is passed over, because nothing
    // would be left after it.
    if (nl != std::string::npos && nl + 1 < tail.text.size()) {
      start = nl + 1;
    } else {
      while (start < tail.text.size() && continuation(tail.text[start])) ++start;
    }
  }
  tail.text.erase(0, start);
  tail.dropped = true;
  return tail;
}

std::expected<ToolOutputPage, ToolOutputError> read_exchange(const store::ToolExchange& exchange, std::uint64_t offset) {
  const auto* exec = std::get_if<proto::ToolCall::Exec>(&exchange.call.value);
  if (!exec) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::NotCommand));
  if (!exchange.result) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::NotFinished));

  std::string text;
  bool truncated = false;
  const std::string_view output = exchange.result->output ? std::string_view(*exchange.result->output) : std::string_view();
  if (auto tail = command_output_end(exec->command, output, kToolOutputKeptBytes)) {
    text = std::move(tail->text);
    truncated = tail->dropped;
  }
  const std::uint64_t length = text.size();
  // An offset equal to the length is accepted and gives an empty page that is done, which is also
  // how blank output reads at offset 0.
  if (offset > length || (offset < length && continuation(text[offset])))
    return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::BadOffset));
  // The end steps back to a character's first byte, so `next_offset` passes the check above on the
  // next call.
  std::uint64_t end = std::min<std::uint64_t>(offset + kToolOutputPageBytes, length);
  while (end < length && end > offset && continuation(text[end])) --end;

  ToolOutputPage page;
  page.text = text.substr(offset, end - offset);
  page.exit_code = exchange.result->exit_code;
  page.next_offset = end;
  page.total_bytes = length;
  page.lines = count_lines(text);
  page.done = end == length;
  page.truncated = truncated;
  return page;
}

std::expected<ToolOutputPage, ToolOutputError> read(store::RunJournal& journal, std::string_view chat_id,
                                                    std::string_view tool_id, std::uint64_t offset) {
  auto exchange = journal.tool_exchange(journal_chat(chat_id), tool_id);
  if (!exchange) return std::unexpected(ToolOutputError::from(std::move(exchange).error()));
  // The journal answered but holds no such exchange, unlike the read failure above.
  if (!*exchange) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::Unavailable));
  return read_exchange(**exchange, offset);
}

}  // namespace tavik::engine
