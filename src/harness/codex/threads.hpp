#pragma once
// The thread of a Codex run: a new one, the chat's earlier one resumed, or a
// copy of another conversation forked at a turn. A thread that can never be
// reopened (its history is gone or unreadable) is replaced by a new one with
// a notice for the person instead of failing the run. Also the small helpers
// the run session uses beside it: message ids, the multi-agent switch-off and
// the builders of the JSON objects sent to the app server.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/codex/subagents.hpp"
#include "harness/harness_error.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {
class RpcClient;
class TurnControl;
}  // namespace tavik::harness

namespace tavik::harness::codex {

// ---------------------------------------------------------------------------
// JSON objects built for the app server keep their keys in insertion order.
// ---------------------------------------------------------------------------

using JsonMember = std::pair<std::string, json::Value>;
using JsonMembers = std::vector<JsonMember>;

json::Value json_string(std::string_view text);
json::Value json_bool(bool value);
json::Value json_int(std::int64_t value);
json::Value json_strings(std::span<const std::string> texts);
// An object of `members`, in their order.
json::Value json_object(std::span<const JsonMember> members);
// `object` (an object, or anything else read as the empty one) with
// `members` set: a key it holds already is replaced where it stands, a new
// key is appended.
json::Value json_with(const json::Value& object, std::span<const JsonMember> members);
// The node at a JSON pointer ("/input/0/text"), or nullptr.
const json::Node* json_pointer(const json::Node& root, std::string_view pointer);
// The text of member `key` when it is a JSON string.
std::optional<std::string_view> json_text_member(const json::Node& object, std::string_view key);

// ---------------------------------------------------------------------------
// Message ids
// ---------------------------------------------------------------------------

// A random (version 4) UUID, 36 lower-case characters with hyphens.
std::string new_message_id();

struct Rotation {
  std::string previous;
  std::string next;
};
// Puts a fresh message id in place of `current` and returns the id it held
// and a copy of the new one.
Rotation rotate(std::string& current);

// "features.multi_agent", "features.multi_agent_v2" and "agents.enabled",
// each false: a thread that may not start subagents of its own.
JsonMembers multi_agent_overrides();

// ---------------------------------------------------------------------------
// Unrecoverable resumes and forks
// ---------------------------------------------------------------------------

// Why a failed "thread/resume" can never succeed for this thread (the text
// completes the notice's parenthesis), or none when it might (a lost
// transport, a transient file-system condition, anything unknown).
std::optional<std::string> resume_unrecoverable(const HarnessError& error);
// The same for "thread/fork", which also gives up on a fork point that
// cannot be restored.
std::optional<std::string> fork_unrecoverable(const HarnessError& error);

// ---------------------------------------------------------------------------
// Opening the thread
// ---------------------------------------------------------------------------

struct OpenedThread {
  std::string thread_id;  // empty when the answer named none
  Subagents subagents;
  // Set when a resume or fork was given up and a new thread started instead.
  std::optional<std::string> notice;
  std::string model;  // empty when the answer named none
  std::optional<std::string> reasoning_effort;
  bool plan_mode = false;
};

// One awaited request to the app server: its result, or the failure.
using ThreadRequest =
    std::function<boost::asio::awaitable<HarnessResult<json::Value>>(std::string method, json::Value params)>;

struct ThreadStep {
  json::Value thread_params;  // the session's object; the step works on a copy
  bool title_run = false;
  bool idle_start = false;
  const proto::RunRequest* request = nullptr;  // its prompt and resume id
  TurnControl* control = nullptr;              // the pending native fork
};

// Opens the run's thread with "thread/start", "thread/resume" or
// "thread/fork", repairing an archived thread once and starting afresh with
// a notice when the old conversation can never be reopened.
boost::asio::awaitable<HarnessResult<OpenedThread>> open_thread(ThreadStep step, ThreadRequest request);
// The same over the app server's client.
boost::asio::awaitable<HarnessResult<OpenedThread>> open_thread(ThreadStep step, RpcClient& client);

}  // namespace tavik::harness::codex
