/*
 * Recognizes the slash commands a prompt can start with and produces the agent events that answer
 * them. parse_prompt_command picks the command and clamps its numbers; the functions after it use
 * those values as given. Some answers are a finished vector, while the turn functions start a
 * detached coroutine that feeds an EventQueue and return the stream at its other end. The eager
 * and the streamed long thread share long_thread_step and long_thread_end, which keeps their
 * events alike.
 */
#include "harness/mock/prompt_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "base/utf8.hpp"
#include "harness/mock/events.hpp"
#include "harness/mock/settings.hpp"

namespace tavik::harness::mock {

namespace asio = boost::asio;
using proto::AgentEvent;

namespace {

constexpr std::string_view kSummarizeBlock =
    "\n\n```ts\nfunction summarize(invoice: Invoice): InvoiceSummary {\n  const total = "
    "invoiceTotal(invoice);\n"
    "  return { id: invoice.id, totalCents: total };\n}\n```";

// Starts with a full stop because stream_text puts it right after the section number, as in
// "Section 1. The invoice", and ends with a blank line so that what follows opens a new block.
constexpr std::string_view kParagraphTail =
    ". The invoice totals are summed per customer before the discount applies, so `invoiceTotal` stays the "
    "one "
    "place that rounds. The reports read the same totals, which keeps the **monthly** view and the export in "
    "step.\n\n";

constexpr std::string_view kTotalBlock =
    "```ts\nexport function invoiceTotal(invoice: Invoice): number {\n  let total = 0.0;\n"
    "  for (const line of invoice.lines) total += line.quantity * line.unitCents;\n  return "
    "Math.round(total);\n"
    "}\n```\n\n";

constexpr std::string_view kRoundingDiff = "```diff\n-  return total;\n+  return Math.round(total);\n```\n\n";

// With kPieceChars this sets the pace: 20 pieces of 16 characters, or 320 characters, a second.
// The factor 320 in parse_prompt_command depends on both, so change them together.
constexpr std::chrono::milliseconds kPieceInterval{50};
constexpr std::size_t kPieceChars = 16;

// The argument after `word` when the trimmed prompt is the word alone or the
// word, one separator and the rest.
std::optional<std::string_view> argument_of(std::string_view trimmed, std::string_view word,
                                            bool ascii_space_only) {
  if (!trimmed.starts_with(word)) return std::nullopt;
  std::string_view rest = trimmed.substr(word.size());
  // The word alone is a match with an empty argument, which callers must tell apart from no match.
  if (rest.empty()) return rest;
  if (ascii_space_only) {
    if (rest.front() != ' ') return std::nullopt;
    return base::trim_white_space(rest.substr(1));
  }
  // "/streaming" also starts with "/stream"; it is turned down here because no white space follows
  // the word.
  std::string_view after = rest;
  auto c = base::decode_utf8(after);
  if (!c || !base::is_white_space(*c)) return std::nullopt;
  return base::trim_white_space(after);
}

// Text that is no number gives the fallback, and so does a number too large for 64 bits. For
// "/fanout", "abc" gives 40, "0" gives 1 and "500" gives 200.
std::uint64_t capped(std::string_view argument, std::uint64_t fallback, std::uint64_t cap) {
  auto n = parse_number(argument);
  if (!n) return fallback;
  return std::clamp<std::uint64_t>(*n, 1, cap);
}

// Takes both arguments by value, since it runs detached and outlives the call to stream_turn. The
// wait comes before each piece, the first included.
asio::awaitable<void> stream_pieces(EventQueue queue, std::vector<std::string> pieces) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto& piece : pieces) {
    timer.expires_after(kPieceInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!co_await queue.send(text_delta(std::move(piece)))) co_return;
  }
  co_await queue.send(done());
}

std::string long_thread_path() {
  return (std::filesystem::temp_directory_path() / "tavik-mock" / "arena" / "src" / "invoices.ts").string();
}

// Step `k` of a long thread of `steps`: its text, its call and the call's
// result.
std::array<AgentEvent, 3> long_thread_step(std::uint64_t k, std::uint64_t steps, const std::string& path) {
  std::string text =
      fmt::format("Step {} of {}. I read src/invoices.ts and noted what step {} needs from it.", k, steps, k);
  if (k % 5 == 0) text += kSummarizeBlock;
  // The id links the call to its result. It is padded to at least four digits: step 7 is
  // toolu_long_0007, step 12000 toolu_long_12000.
  std::string id = fmt::format("toolu_long_{:04}", k);
  return {text_delta(std::move(text)), tool_call(id, proto::ToolCall{proto::ToolCall::ReadFile{path}}),
          tool_result(id, "export function invoiceTotal() {}\n", false)};
}

std::array<AgentEvent, 2> long_thread_end() {
  return {text_delta("All steps done. LONGTHREAD-END"), done()};
}

// Awaiting each send lets a full queue hold the loop back, so steps are made only as fast as they
// are read.
asio::awaitable<void> play_long_thread(EventQueue queue, std::uint64_t steps) {
  const std::string path = long_thread_path();
  for (std::uint64_t k = 1; k <= steps; ++k)
    for (auto& event : long_thread_step(k, steps, path))
      if (!co_await queue.send(std::move(event))) co_return;  // the run's stream is gone
  for (auto& event : long_thread_end())
    if (!co_await queue.send(std::move(event))) co_return;
}

}  // namespace

std::optional<PromptCommand> parse_prompt_command(std::string_view prompt) {
  std::string_view trimmed = base::trim_white_space(prompt);
  if (auto arg = argument_of(trimmed, "/longthread", false)) {
    auto n = parse_number(*arg);
    return LongThread{!n ? 1000 : std::clamp<std::uint64_t>(*n, 1, 20000)};
  }
  if (auto arg = argument_of(trimmed, "/stream", false)) {
    auto n = parse_number(*arg);
    // Seconds become bytes at 320 a second: 10 gives 3200, about 200 pieces over 10 seconds.
    // Capping at 3600 before multiplying keeps the product from overflowing; the default is 180
    // seconds' worth.
    return StreamText{
        !n ? std::size_t{57600}
           : static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(*n, 3600)) * 320)};
  }
  if (auto arg = argument_of(trimmed, "/error", true); arg && !arg->empty())
    return FailTurn{std::string(*arg)};
  if (auto arg = argument_of(trimmed, "/fanout", false)) return FanOut{capped(*arg, 40, 200)};
  // touch_file_events joins the name to the run's folder, so a name that points at another folder
  // is refused here: "/touch a/b" is no command.
  if (auto arg = argument_of(trimmed, "/touch", true);
      arg && !arg->empty() && *arg != "." && *arg != ".." && arg->find('/') == std::string_view::npos)
    return TouchFile{std::string(*arg)};
  return std::nullopt;
}

std::vector<AgentEvent> long_thread_events(std::uint64_t steps) {
  const std::string path = long_thread_path();
  std::vector<AgentEvent> events;
  events.reserve(3 * steps + 2);
  for (std::uint64_t k = 1; k <= steps; ++k)
    for (auto& event : long_thread_step(k, steps, path)) events.push_back(std::move(event));
  for (auto& event : long_thread_end()) events.push_back(std::move(event));
  return events;
}

RunEvents long_thread_turn(const asio::any_io_executor& ex, std::uint64_t steps) {
  auto [queue, stream] = script_queue(kRunEventsCapacity);
  asio::co_spawn(ex, play_long_thread(std::move(queue), steps), asio::detached);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(stream);
}

std::string stream_text(std::size_t target_bytes) {
  std::string text;
  // The size is checked only between sections, so the text can run past the target: 1 gives the
  // whole first section, 0 gives nothing.
  for (std::uint64_t n = 1; text.size() < target_bytes; ++n) {
    text += "Section " + std::to_string(n);
    text += kParagraphTail;
    if (n % 3 == 0) text += kTotalBlock;
    if (n == 7) text += kRoundingDiff;
  }
  return text;
}

RunEvents stream_turn(const asio::any_io_executor& ex, std::size_t target_bytes) {
  auto [queue, stream] = script_queue(kRunEventsCapacity);
  asio::co_spawn(ex, stream_pieces(std::move(queue), split_chars(stream_text(target_bytes), kPieceChars)),
                 asio::detached);
  return std::move(stream);
}

std::vector<AgentEvent> touch_file_events(const std::string& cwd, const std::string& name) {
  const auto file = std::filesystem::path(cwd) / name;
  // Append mode creates a missing file and keeps the content of an existing one.
  std::ofstream out(file, std::ios::app);
  if (!out) return {error_event("could not make " + file.string()), done(proto::DoneStatus::Errored)};
  return {text_delta("Touched " + name + "."), done()};
}

std::vector<AgentEvent> fail_turn_events(std::string message) {
  return {error_event(std::move(message)), done(proto::DoneStatus::Errored)};
}

}  // namespace tavik::harness::mock
