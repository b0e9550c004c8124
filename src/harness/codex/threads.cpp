/*
 * Opens the conversation a Codex run talks in, and builds and reads the JSON this takes.
 * open_thread picks one of three requests, and resumes and forks go through with_archive_repair,
 * which may ask a second time. A good answer becomes an OpenedThread in opened_from. A failure is
 * matched by its wording in resume_unrecoverable or fork_unrecoverable: a reason leads to a fresh
 * thread with a notice, no reason hands the error back to the caller. The JSON builders write text
 * and parse it back, and nothing here keeps state between calls.
 */
#include "harness/codex/threads.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/co_try.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "harness/codex/turn_input.hpp"
#include "harness/jsonrpc.hpp"
#include "harness/turn_control.hpp"
#include "json/writer.hpp"

namespace tavik::harness::codex {

namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";
constexpr std::string_view kThreadStart = "thread/start";

// Text that does not parse gives a default Value instead of an error, so the builders below have
// no failure to report.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}
// A braced list does not convert to a span, so this overload lets callers write their phrases in
// place.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return contains_any(text, std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Changes A to Z only, whatever the locale; bytes of UTF-8 sequences pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lower-cased text of a Protocol error that did not lose the transport;
// none for every other failure.
std::optional<std::string> judged_text(const HarnessError& error) {
  if (error.kind != HarnessError::Kind::Protocol || transport_lost(error)) return std::nullopt;
  return ascii_lower(error.text);
}

// Matched against lower-cased text, so an entry with a capital letter would never match. A hit
// means the same request may work later, which rules out giving the thread up.
constexpr std::array<std::string_view, 6> kTransient = {
    "os error", "permission denied", "locked", "busy", "too many open files", "timed out"};

}  // namespace

json::Value json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return parsed(out);
}

json::Value json_bool(bool value) { return parsed(value ? "true" : "false"); }

json::Value json_int(std::int64_t value) { return parsed(std::to_string(value)); }

json::Value json_strings(std::span<const std::string> texts) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
  return parsed(out);
}

json::Value json_object(std::span<const JsonMember> members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.value(*value);
  }
  w.end_object();
  return parsed(out);
}

// Setting b=3 and c=4 on {"a":1,"b":2} gives {"a":1,"b":3,"c":4}: the first loop walks the old
// keys and marks which members it used, the second appends the rest.
json::Value json_with(const json::Value& object, std::span<const JsonMember> members) {
  std::vector<bool> used(members.size(), false);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const json::Member& m : object->members()) {
    w.key(m.name());
    auto it = std::find_if(members.begin(), members.end(), [&](const JsonMember& e) { return e.first == m.name(); });
    if (it != members.end()) {
      used[static_cast<std::size_t>(it - members.begin())] = true;
      w.value(*it->second);
    } else {
      w.value(m.value);
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Only the first of two equal keys is ever marked used; the second gets past this test and is
    // dropped by the check for an earlier one.
    if (used[i]) continue;
    // A key given twice in `members` counts once, with its first value.
    bool earlier = std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](const JsonMember& e) { return e.first == members[i].first; });
    if (earlier) continue;
    w.key(members[i].first);
    w.value(*members[i].second);
  }
  w.end_object();
  return parsed(out);
}

// An empty pointer names the root itself. Text that does not begin with a slash names nothing.
const json::Node* json_pointer(const json::Node& root, std::string_view pointer) {
  const json::Node* node = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    std::string token(pointer.substr(0, end));
    // The rest keeps its leading slash, which the check at the top of the loop expects.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    // "~1" is a slash and "~0" a tilde inside a token.
    for (std::size_t at = 0; (at = token.find('~', at)) != std::string::npos; ++at) {
      // One pass from left to right, stepping past each replacement, so a tilde just produced is
      // not read again: "~01" becomes "~1", not a slash. A tilde followed by anything else stays
      // as it is.
      if (at + 1 < token.size() && token[at + 1] == '1') token.replace(at, 2, "/");
      else if (at + 1 < token.size() && token[at + 1] == '0') token.replace(at, 2, "~");
    }
    if (node->is_object()) {
      node = node->find(token);
    } else if (node->is_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // An index must be all digits, without a leading zero and within the array: "0" and "10" can
      // pass, while "01", "1x" and an empty token do not. A number too large for size_t sets ec.
      if (ec != std::errc() || p != token.data() + token.size() || token.empty() ||
          (token.size() > 1 && token[0] == '0') || index >= node->items().size())
        return nullptr;
      node = &node->items()[index];
    } else {
      return nullptr;
    }
    if (!node) return nullptr;
  }
  return node;
}

// The result is a view, so a caller that keeps the text copies it, as opened_from does.
std::optional<std::string_view> json_text_member(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string();
}

std::string new_message_id() { return base::new_id(); }

Rotation rotate(std::string& current) {
  // The new id is made before the exchange; `next` stays empty until the line below copies it from
  // `current`.
  Rotation r{std::exchange(current, new_message_id()), {}};
  r.next = current;
  return r;
}

JsonMembers multi_agent_overrides() {
  return {{"features.multi_agent", json_bool(false)},
          {"features.multi_agent_v2", json_bool(false)},
          {"agents.enabled", json_bool(false)}};
}

std::optional<std::string> resume_unrecoverable(const HarnessError& error) {
  auto text = judged_text(error);
  if (!text) return std::nullopt;
  // These phrases are tested before the transient ones, so they settle the matter even when the
  // text also holds something like "timed out".
  if (contains_any(*text, {"no rollout", "thread not found", "session not found", "conversation not found"}))
    return "it isn't saved on this device";
  if (contains_any(*text, {"failed to read thread", "rollout at"})) {
    // Must come before the tests below: "failed to read thread: permission denied" says nothing
    // about the history itself, so it gives no reason, while "rollout at x is empty" goes on to
    // give one.
    if (contains_any(*text, kTransient)) return std::nullopt;
    if (contains(*text, "is empty")) return "its saved history is empty";
    if (contains_any(*text, {"valid utf-8", "failed to parse", "parse error", "expected value", "eof while parsing",
                             "invalid json"}))
      return "its saved history couldn't be read";
    return std::nullopt;
  }
  if (contains_any(*text, {"invalid session id", "invalid thread id"})) return "Codex doesn't recognize its id";
  return std::nullopt;
}

std::optional<std::string> fork_unrecoverable(const HarnessError& error) {
  if (auto reason = resume_unrecoverable(error)) return reason;
  auto text = judged_text(error);
  // Checked again because the phrases below are broad: "failed to load thread: file is locked"
  // would otherwise abandon a fork that may work later.
  if (!text || contains_any(*text, kTransient)) return std::nullopt;
  if (contains_any(*text, {"turn not found", "unknown turn", "last_turn_id", "lastturnid", "truncate thread for fork",
                           "cannot be in progress", "in progress", "did not include persisted history",
                           "failed to load thread", "method not found", "unsupported"}))
    return "its saved fork point couldn't be restored";
  return std::nullopt;
}

namespace {

enum class Reopen { Resume, Fork };

// A thread request of a resume or fork, with the archived thread repaired
// once: unarchived, then asked again with the same parameters.
boost::asio::awaitable<HarnessResult<json::Value>> with_archive_repair(const ThreadRequest& request, Reopen how,
                                                                        std::string method, json::Value params,
                                                                        std::string thread_id) {
  // Passes copies, as both values are needed again for the second attempt. `request` is held by
  // reference, so the caller's must live until this coroutine ends; open_thread awaits it
  // directly.
  auto result = co_await request(method, params);
  // Compared with the error's own casing, unlike the phrases judged by resume_unrecoverable.
  if (result || result.error().kind != HarnessError::Kind::Protocol || !contains(result.error().text, "is archived"))
    co_return result;
  std::string_view note = how == Reopen::Resume ? "thread/resume: thread archived; unarchiving it"
                                                : "thread/fork: source thread archived; unarchiving it";
  TAVIK_LOG_INFO(kTarget, note);
  std::string unarchive = "thread/unarchive";
  json::Value which = json_object(JsonMembers{{"threadId", json_string(thread_id)}});
  TAVIK_CO_TRY_VOID(co_await request(std::move(unarchive), std::move(which)));
  // Whatever this answers is final, so a thread reported as archived again does not loop.
  co_return co_await request(std::move(method), std::move(params));
}

OpenedThread opened_from(const json::Value& result) {
  const json::Node& root = *result;
  const json::Node* thread = root.is_object() ? root.find("thread") : nullptr;
  std::string thread_id;
  if (thread && thread->is_object())
    if (auto id = json_text_member(*thread, "id")) thread_id = std::string(*id);
  // Filled by position, so the order must follow the fields of OpenedThread. The id is copied
  // twice, since Subagents needs it to know the parent thread.
  OpenedThread opened{thread_id, Subagents(thread_id), std::nullopt, {}, std::nullopt, false};
  opened.subagents.restore(thread ? *thread : json::Node());
  if (root.is_object()) {
    if (auto model = json_text_member(root, "model")) opened.model = std::string(*model);
    if (auto effort = json_text_member(root, "reasoningEffort")) opened.reasoning_effort = std::string(*effort);
  }
  // Needs no object check: json_pointer gives nullptr for a root of any other kind.
  const json::Node* mode = json_pointer(root, "/collaborationMode/mode");
  opened.plan_mode = mode && mode->is_string() && mode->as_string() == "plan";
  return opened;
}

}  // namespace

// `step` is taken by value, but its `request` and `control` are plain pointers that must stay
// valid until the coroutine finishes.
boost::asio::awaitable<HarnessResult<OpenedThread>> open_thread(ThreadStep step, ThreadRequest request) {
  json::Value params = step.thread_params;
  const proto::RunRequest& run = *step.request;

  // A title run starts with every configured MCP server switched off. A server named "docs" adds
  // "mcp_servers.docs.enabled": false to the thread's "config", whose other entries are kept.
  if (step.title_run) {
    std::string config_read = "config/read";
    json::Value layers = json_object(JsonMembers{{"includeLayers", json_bool(false)}});
    TAVIK_CO_TRY(config, co_await request(std::move(config_read), std::move(layers)));
    const json::Node* servers = json_pointer(*config, "/config/mcp_servers");
    if (servers && servers->is_object()) {
      JsonMembers off;
      for (const json::Member& m : servers->members())
        off.emplace_back("mcp_servers." + std::string(m.name()) + ".enabled", json_bool(false));
      const json::Node* current = params->find("config");
      json::Value merged = json_with(current ? json::Value::copy_of(*current) : json::Value(), off);
      params = json_with(params, JsonMembers{{"config", merged}});
    }
  }

  std::optional<Reopen> how;
  std::string source;  // the thread being resumed or forked
  // A placeholder, overwritten by each branch before it is read.
  HarnessResult<json::Value> result = std::unexpected(HarnessError::other(""));
  if (run.resume) {
    how = Reopen::Resume;
    source = *run.resume;
    std::string method = "thread/resume";
    // The id goes into a copy. `params` stays without it, because the fresh start further down
    // sends `params` again.
    json::Value resume_params = json_with(params, JsonMembers{{"threadId", json_string(source)}});
    result = co_await with_archive_repair(request, *how, std::move(method), std::move(resume_params), source);
  } else if (std::optional<NativeFork> fork; !step.title_run && (fork = step.control->take_native_fork())) {
    // A resume id takes precedence, and the condition stops before take_native_fork for a title
    // run, so the pending fork is not taken then.
    how = Reopen::Fork;
    source = fork->thread_id;
    JsonMembers extra{{"threadId", json_string(source)}};
    if (fork->last_turn_id && !fork->last_turn_id->empty())
      extra.emplace_back("lastTurnId", json_string(*fork->last_turn_id));
    std::string method = "thread/fork";
    json::Value fork_params = json_with(params, extra);
    result = co_await with_archive_repair(request, *how, std::move(method), std::move(fork_params), source);
  } else {
    result = co_await request(std::string(kThreadStart), params);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return opened_from(*result);
  }

  if (result) co_return opened_from(*result);

  HarnessError error = std::move(result.error());
  auto reason = *how == Reopen::Resume ? resume_unrecoverable(error) : fork_unrecoverable(error);
  if (!reason) co_return std::unexpected(std::move(error));
  // A failed fork on an idle start skips the prompt check. Otherwise "/compact" returns the
  // original error, an unmapped command such as "/clear" returns its own, and plain text goes on
  // to a new thread.
  if (!(*how == Reopen::Fork && step.idle_start)) {
    // A slash command needs the earlier conversation: no fresh thread for it.
    TAVIK_CO_TRY(outcome, command_request(run.prompt, source));
    if (outcome) co_return std::unexpected(std::move(error));
  }

  std::string notice;
  if (*how == Reopen::Resume) {
    // The log gets the full error, the person only the short reason.
    TAVIK_LOG_WARN(kTarget, "thread/resume failed (starting fresh): " + error.display());
    notice = "Couldn't restore the earlier Codex conversation (" + *reason +
             "), so this reply starts a new one without its context.";
  } else {
    TAVIK_LOG_WARN(kTarget, "thread/fork failed (starting fresh): " + error.display());
    notice = "Couldn't fork the earlier Codex conversation (" + *reason +
             "), so this reply starts a new one without its context.";
  }
  // If this fails too, its error is returned and the notice is dropped.
  TAVIK_CO_TRY(fresh, co_await request(std::string(kThreadStart), params));
  OpenedThread opened = opened_from(fresh);
  opened.notice = std::move(notice);
  co_return opened;
}

boost::asio::awaitable<HarnessResult<OpenedThread>> open_thread(ThreadStep step, RpcClient& client) {
  co_return co_await open_thread(
      std::move(step), [&client](std::string method, json::Value params) -> boost::asio::awaitable<HarnessResult<json::Value>> {
        // This lambda is a coroutine that reads `client` through its closure. The closure lives in
        // the ThreadRequest the other overload holds by value, so it outlasts the requests made
        // through it; the client itself must outlive the whole call.
        co_return co_await client.request(std::move(method), std::move(params));
      });
}

}  // namespace tavik::harness::codex
