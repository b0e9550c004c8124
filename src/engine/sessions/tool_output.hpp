#pragma once
// Paging through the whole output of an agent's shell command after the
// fact: the command's exchange is found in the run journal of the device
// that ran it, prepared the way the transcript shows a command's output
// (secrets redacted, at most the last mebibyte, from a line start), and
// returned one page at a byte offset.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/file.hpp"
#include "store/run_journal.hpp"
#include "json/value.hpp"

namespace tavik::engine {


inline constexpr std::size_t kToolOutputPageBytes = 49'152;
inline constexpr std::size_t kToolOutputKeptBytes = 1'048'576;
inline constexpr std::string_view kSubAgentMarker = "--sub--";

struct ToolOutputPage {
  std::string text;
  std::optional<std::int32_t> exit_code;
  std::uint64_t next_offset = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t lines = 0;
  bool done = false;
  bool truncated = false;
};

struct ToolOutputError {
  enum class Kind { Io, Json, NotCommand, NotFinished, Unavailable, BadOffset };
  Kind kind = Kind::Unavailable;
  std::variant<std::monostate, base::IoError, json::Error> cause;  // Io and Json carry the journal's

  static ToolOutputError from(store::JournalError e);
  static ToolOutputError of(Kind kind) { return {kind, {}}; }
  // "io: …", "json: …", "Only a command's output can be shown in full.", …
  std::string display() const;
};

// The chat whose journal holds `chat_id`'s tool exchanges: a sub-agent's
// chat ("<parent>--sub--<suffix>") is journaled under its parent.
std::string_view journal_chat(std::string_view chat_id);

// One page of the output of `tool_id`, found in the journal of `chat_id`'s
// journal chat.
[[nodiscard]] std::expected<ToolOutputPage, ToolOutputError> read(store::RunJournal& journal, std::string_view chat_id,
                                                    std::string_view tool_id, std::uint64_t offset);

// The page of an exchange already found.
[[nodiscard]] std::expected<ToolOutputPage, ToolOutputError> read_exchange(const store::ToolExchange& exchange, std::uint64_t offset);

}  // namespace tavik::engine
