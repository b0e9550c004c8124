/*
 * Serves a finished command's output page by page from the run journal. read finds the exchange
 * under the parent chat and passes it to read_exchange, which prepares the text and cuts the page.
 * Nothing is kept between calls: the text is prepared anew each time, and a caller goes on by
 * passing next_offset back until done is set.
 */
#include "engine/sessions/tool_output.hpp"

#include <cstdint>

#include "doc/parts.hpp"

namespace tavik::engine {
namespace {

// True for UTF-8 bytes of the form 10xxxxxx, which carry on a character begun earlier.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ToolOutputError ToolOutputError::from(store::JournalError e) {
  // Whatever is not an IoError is taken to be a json::Error; std::get throws if it is neither.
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
  // The first marker counts, so "c1--sub--x--sub--y" gives "c1".
  auto at = chat_id.find(kSubAgentMarker);
  return at == std::string_view::npos ? chat_id : chat_id.substr(0, at);
}

std::expected<ToolOutputPage, ToolOutputError> read_exchange(const store::ToolExchange& exchange, std::uint64_t offset) {
  const auto* exec = std::get_if<proto::ToolCall::Exec>(&exchange.call.value);
  if (!exec) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::NotCommand));
  if (!exchange.result) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::NotFinished));

  // Prepared as the transcript shows a command's output, with no limit on
  // lines: an output that is only white space counts as empty.
  std::string text;
  bool truncated = false;
  std::uint64_t lines = 0;
  const std::string_view output = exchange.result->output ? std::string_view(*exchange.result->output) : std::string_view();
  if (auto end = doc::command_output_end(exec->command, output, UINT64_MAX, kToolOutputKeptBytes)) {
    text = std::move(end->tail);
    truncated = end->truncated;
    lines = end->lines;
  }
  const std::uint64_t length = text.size();
  // Offsets count bytes of the prepared text, not of the raw output. One equal to the length is
  // accepted and gives an empty page with `done` set.
  if (offset > length || (offset < length && continuation(text[offset])))
    return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::BadOffset));
  // The end moves back rather than split a character. From offset 0, a three-byte character
  // starting at 49,150 makes the page end at 49,150 instead of 49,152.
  std::uint64_t end = std::min<std::uint64_t>(offset + kToolOutputPageBytes, length);
  while (end < length && end > offset && continuation(text[end])) --end;

  ToolOutputPage page;
  page.text = text.substr(offset, end - offset);
  page.exit_code = exchange.result->exit_code;
  page.next_offset = end;
  page.total_bytes = length;
  page.lines = lines;
  page.done = end == length;
  page.truncated = truncated;
  return page;
}

std::expected<ToolOutputPage, ToolOutputError> read(store::RunJournal& journal, std::string_view chat_id,
                                                    std::string_view tool_id, std::uint64_t offset) {
  auto exchange = journal.tool_exchange(journal_chat(chat_id), tool_id);
  // The outer layer tells of a journal that failed to read, the inner one of a read that found no
  // such exchange.
  if (!exchange) return std::unexpected(ToolOutputError::from(std::move(exchange).error()));
  if (!*exchange) return std::unexpected(ToolOutputError::of(ToolOutputError::Kind::Unavailable));
  return read_exchange(**exchange, offset);
}

}  // namespace tavik::engine
