// A made-up but realistic chat transcript for the benchmarks that open
// stored chats: the person's messages and the agent's answers of a few
// hundred bytes, shell commands with their output, some reasoning. The same
// transcript on every run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "doc/schema.hpp"
#include "proto/agent.hpp"

namespace tavik::bench {

// Words of made-up prose, so entries read (and compress) like text.
inline constexpr std::array<std::string_view, 48> kWords{
    "the",      "engine",  "reads",    "a",       "chat",     "document", "from",     "its",
    "store",    "and",     "sends",    "every",   "entry",    "to",       "watcher",  "when",
    "function", "returns", "error",    "value",   "test",     "passes",   "build",    "fails",
    "because",  "header",  "includes", "missing", "symbol",   "linker",   "rewrite",  "loop",
    "so",       "that",    "each",     "file",    "gets",     "checked",  "once",     "before",
    "commit",   "branch",  "diff",     "shows",   "two",      "lines",    "changed",  "here"};

// A small deterministic generator: the same transcript on every run.
class Prose {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  // Sentences of about `bytes` bytes.
  std::string text(std::size_t bytes) {
    std::string out;
    bool capital = true;
    while (out.size() < bytes) {
      std::string word(kWords[next() % kWords.size()]);
      if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      if (!out.empty()) out += ' ';
      out += word;
      capital = next() % 9 == 0;
      if (capital) out += '.';
    }
    out += '.';
    return out;
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

// Entry `i` of a transcript the person and the agent wrote in turns: even
// entries are the person's message (100 to 400 bytes), odd ones the agent's
// answer (200 to 700 bytes of text), every third answer with a shell
// command and its output, every fifth with reasoning before it.
inline tavik::doc::SessionMessageEntry sample_entry(Prose& prose, std::size_t i, const std::string& device) {
  using tavik::doc::MessagePart;
  tavik::doc::SessionMessageEntry entry;
  const std::string id = (i % 2 == 0 ? "u" : "a") + std::to_string(i);
  entry.id = id;
  entry.created_at = 1'750'000'000'000 + static_cast<std::int64_t>(i) * 20'000;
  entry.device_id = device;
  entry.status = tavik::doc::MessageStatus::Complete;
  if (i % 2 == 0) {
    entry.role = tavik::doc::MessageRole::User;
    entry.parts.emplace_back(MessagePart::Text{.id = "t0", .text = prose.text(100 + prose.next() % 300)});
    return entry;
  }
  const std::size_t turn = i / 2;
  entry.role = tavik::doc::MessageRole::Assistant;
  entry.duration_ms = static_cast<std::int64_t>(1'000 + prose.next() % 30'000);
  if (turn % 5 == 0)
    entry.parts.emplace_back(MessagePart::Reasoning{.id = id + "-r", .text = prose.text(100 + prose.next() % 200)});
  if (turn % 3 == 0) {
    MessagePart::Tool tool;
    tool.id = id + "-tool";
    tool.call.value = tavik::proto::ToolCall::Exec{.command = "rg -n '" + prose.text(12) + "' src"};
    tool.resolved = true;
    tool.exit_code = 0;
    std::string output;
    for (int line = 0; line < 6; ++line)
      output += "src/engine/module_" + std::to_string(prose.next() % 40) + ".cpp:" +
                std::to_string(prose.next() % 900) + ": " + prose.text(40) + "\n";
    tool.output = std::move(output);
    entry.parts.emplace_back(std::move(tool));
  }
  entry.parts.emplace_back(MessagePart::Text{.id = id + "-t", .text = prose.text(200 + prose.next() % 500)});
  return entry;
}

// The snapshot of a session document of `chat` holding `entries` transcript
// entries written on `device`.
inline std::string transcript_snapshot(const std::string& chat, std::size_t entries, const std::string& device) {
  auto doc = tavik::doc::SessionDoc::init(chat);
  if (!doc) throw std::runtime_error("session document: " + doc.error().display());
  Prose prose;
  for (std::size_t i = 0; i < entries; ++i)
    if (auto pushed = (*doc)->push_message(sample_entry(prose, i, device)); !pushed)
      throw std::runtime_error("push_message: " + pushed.error().display());
  auto bytes = (*doc)->export_snapshot();
  if (!bytes) throw std::runtime_error("export: " + bytes.error().display());
  return std::move(*bytes);
}

}  // namespace tavik::bench
