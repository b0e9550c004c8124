/*
 * Stops Codex turns and keeps track of the terminals they leave running. Interrupt and terminate
 * requests are spawned detached, so their callers never wait and failures only reach the log. For
 * terminals, list_background_terminals collects the ids the app server still knows,
 * reconcile_background_terminals removes the table entries missing from them, and
 * publish_background hands the remainder to BackgroundWork. Reconciling does not publish, so a
 * caller that drops entries has to publish afterwards for the change to show. KillEscalation holds
 * only deadlines and flags, and acts when its step is called.
 */
#include "harness/codex/interrupts.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "harness/background.hpp"
#include "harness/codex/threads.hpp"
#include "harness/process/child.hpp"

namespace tavik::harness::codex {

namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";
constexpr std::string_view kList = "thread/backgroundTerminals/list";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string shown_command(std::string_view command) {
  std::string_view text = trim(command);
  // The "-lc" form is looked for first and "-c" only when it is missing; `flag` is the length of
  // the marker found, including its spaces. `/bin/zsh -lc "npm start"` splits into the program
  // `/bin/zsh` and the script, and is shown as `npm start`.
  std::size_t at = text.find(" -lc ");
  std::size_t flag = 5;
  if (at == std::string_view::npos) {
    at = text.find(" -c ");
    flag = 4;
  }
  if (at == std::string_view::npos) return std::string(text);
  std::string_view program = text.substr(0, at);
  auto slash = program.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  constexpr std::array<std::string_view, 5> shells = {"sh", "zsh", "bash", "fish", "dash"};
  // Other programs take "-c" too, so `python -c 'x'` is left whole. So is a shell with arguments
  // before the flag, since the name must match exactly.
  if (std::find(shells.begin(), shells.end(), name) == shells.end()) return std::string(text);
  std::string_view script = trim(text.substr(at + flag));
  // Only the outer double quotes are removed; backslash escapes inside them stay as written.
  if (script.size() >= 2 && script.front() == '"' && script.back() == '"')
    return std::string(script.substr(1, script.size() - 2));
  if (script.size() >= 2 && script.front() == '\'' && script.back() == '\'') {
    std::string inner(script.substr(1, script.size() - 2));
    std::string out;
    for (std::size_t i = 0; i < inner.size();) {
      // A single quote cannot appear inside single quotes, so shells spell it by closing, escaping
      // and reopening. `'it'\''s'` loses its outer quotes and then becomes `it's`.
      if (inner.compare(i, 4, "'\\''") == 0) {
        out += '\'';
        i += 4;
      } else {
        out += inner[i++];
      }
    }
    return out;
  }
  return std::string(script);
}

std::vector<proto::BackgroundTask> outlived_commands(const TerminalTable& table,
                                                     const std::optional<std::string>& in_flight,
                                                     const std::optional<std::string>& settled) {
  std::vector<proto::BackgroundTask> tasks;
  for (const auto& [id, entry] : table) {
    // The first test matters because two empty optionals compare equal: without it, an entry with
    // no turn would be hidden whenever no turn is in flight. As it stands, such an entry always
    // counts as outlived.
    if (entry.turn_id && (entry.turn_id == in_flight || entry.turn_id == settled)) continue;
    tasks.push_back({id, entry.command, std::nullopt, entry.started_at});
  }
  // The table is unordered, so sorting gives the same entries the same order each time; the id
  // settles equal start times.
  std::sort(tasks.begin(), tasks.end(), [](const proto::BackgroundTask& a, const proto::BackgroundTask& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  });
  return tasks;
}

void publish_background(BackgroundWork& work, const TerminalTable& table,
                        const std::optional<std::string>& in_flight, const std::optional<std::string>& settled) {
  work.set(outlived_commands(table, in_flight, settled));
}

std::vector<std::string> reconcile_background_terminals(TerminalTable& table, std::string_view turn_id,
                                                        const LiveIds& live, BackgroundWork& work) {
  std::vector<std::string> dropped;
  // No listing differs from an empty one: an empty listing drops every entry of the turn.
  if (!live) return dropped;
  for (auto it = table.begin(); it != table.end();) {
    const OpenCommand& entry = it->second;
    bool of_turn = entry.turn_id && *entry.turn_id == turn_id;
    // The server may list a terminal under either id, so a match on one of them is enough to keep
    // the entry.
    bool listed = live->contains(it->first) || (entry.process_id && live->contains(*entry.process_id));
    if (of_turn && !listed) {
      // The output is cleared while the entry still exists, because its id is read from the map;
      // erase then returns the iterator to continue from.
      work.clear_output(it->first);
      dropped.push_back(it->first);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

void send_turn_interrupt(const boost::asio::any_io_executor& ex, RpcClient client, std::string thread_id,
                         std::string turn_id, InterruptKind kind) {
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's own frame. Captures would belong to the local lambda, which is gone once this
  // function returns while the request may still be waiting.
  auto task = [](RpcClient client, std::string thread_id, std::string turn_id,
                 InterruptKind kind) -> boost::asio::awaitable<void> {
    auto params = json_object(JsonMembers{{"threadId", json_string(thread_id)}, {"turnId", json_string(turn_id)}});
    auto answer = co_await client.request("turn/interrupt", std::move(params));
    if (answer) co_return;
    if (kind == InterruptKind::Plain)
      TAVIK_LOG_WARN(kTarget, "turn/interrupt failed: " + answer.error().display());
    else
      TAVIK_LOG_DEBUG(kTarget, "turn/interrupt failed (escalation will reap): " + answer.error().display());
    co_return;
  };
  boost::asio::co_spawn(ex, task(std::move(client), std::move(thread_id), std::move(turn_id), kind),
                        boost::asio::detached);
}

void terminate_background_terminal(const boost::asio::any_io_executor& ex, RpcClient client, std::string thread_id,
                                   std::string process_id) {
  // The values are parameters rather than captures because the detached coroutine outlives this
  // function.
  auto task = [](RpcClient client, std::string thread_id, std::string process_id) -> boost::asio::awaitable<void> {
    auto params =
        json_object(JsonMembers{{"threadId", json_string(thread_id)}, {"processId", json_string(process_id)}});
    auto answer = co_await client.request("thread/backgroundTerminals/terminate", std::move(params));
    if (!answer) TAVIK_LOG_DEBUG(kTarget, "terminate failed: " + answer.error().display());
    co_return;
  };
  boost::asio::co_spawn(ex, task(std::move(client), std::move(thread_id), std::move(process_id)),
                        boost::asio::detached);
}

boost::asio::awaitable<LiveIds> list_background_terminals(RpcClient client, std::string thread_id) {
  std::unordered_set<std::string> live;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kListPageLimit; ++page) {
    JsonMembers params{{"threadId", json_string(thread_id)}};
    if (cursor) params.emplace_back("cursor", json_string(*cursor));
    json::Value page_params = json_object(params);
    auto asking = client.request(std::string(kList), std::move(page_params));
    auto answer = co_await async::taken_within(std::move(asking), kListPageTimeout);
    // Ids from earlier pages are discarded too: a partial listing would make running terminals
    // look finished and reconciling would drop them.
    if (!answer) co_return std::nullopt;  // timed out
    if (!*answer) {
      TAVIK_LOG_DEBUG(kTarget, "background terminals unavailable: " + answer->error().display());
      co_return std::nullopt;
    }
    // The three dereferences pass the timeout's optional, the request's result and the JSON value
    // it holds.
    const json::Node& result = ***answer;
    if (const json::Node* data = result.find("data"); data && data->is_array()) {
      for (const json::Node& element : data->items()) {
        // Both ids go into one set, which is what lets reconciling match on either.
        for (std::string_view key : {"processId", "itemId"}) {
          auto id = json_text_member(element, key);
          if (id && !id->empty()) live.emplace(*id);
        }
      }
    }
    auto next = json_text_member(result, "nextCursor");
    // A missing or empty cursor marks the last page. One equal to the cursor just sent would fetch
    // the same page again, so it ends the loop too.
    if (!next || next->empty() || (cursor && *next == *cursor)) break;
    cursor = std::string(*next);
  }
  co_return live;
}

KillEscalation::KillEscalation(Clock::time_point stopped, std::chrono::milliseconds kill_grace,
                               std::chrono::milliseconds stop_grace)
    : term_at_(stopped + kill_grace), kill_at_(stopped + kill_grace + stop_grace) {}

bool KillEscalation::step(Clock::time_point now, process::Child& child) {
  // The two checks run in sequence, so a step that comes after both deadlines sends SIGTERM and
  // then SIGKILL in one call. The flags make sure neither is sent twice.
  if (!termed_ && now >= term_at_) {
    termed_ = true;
    signal_child(child, SIGTERM);
  }
  if (termed_ && !killed_ && now >= kill_at_) {
    killed_ = true;
    signal_child(child, SIGKILL);
  }
  // True means the escalation has run its course, not that the child has exited; the caller still
  // has to reap it.
  return killed_;
}

std::optional<KillEscalation::Clock::time_point> KillEscalation::next_due() const {
  if (!termed_) return term_at_;
  if (!killed_) return kill_at_;
  return std::nullopt;
}

void signal_child(process::Child& child, int sig) {
  // The system may give a reaped child's pid to another process, so without an id nothing is sent.
  if (!child.id()) return;
  // Signalling the group also reaches processes the child started that are still in it.
  if (child.leads_group())
    child.signal_group(sig);
  else
    child.signal(sig);
}

}  // namespace tavik::harness::codex
