#pragma once
// Requests the app server sends to its client while a turn runs: approvals of
// commands, file changes and permissions, questions from the agent, and MCP
// elicitation forms. Each either gets its answer at once (the run's access
// mode decides, or nothing can be asked) or becomes questions to the person,
// whose answers are mapped back into the response Codex expects. A run keeps
// at most RequestLimit::kPermits such questions waiting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/harness.hpp"
#include "harness/jsonrpc.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

enum class ServerRequestKind : std::uint8_t {
  CommandApproval,      // "item/commandExecution/requestApproval"
  FileChangeApproval,   // "item/fileChange/requestApproval"
  PermissionsApproval,  // "item/permissions/requestApproval"
  UserInput,            // "item/tool/requestUserInput"
  Elicitation,          // "mcpServer/elicitation/request"
  Unsupported,
};
ServerRequestKind server_request_kind(std::string_view method);

// The run's limit on requests waiting for the person. Taking a permit never
// waits; a permit goes back when it is destroyed.
class RequestLimit {
 public:
  static constexpr std::uint32_t kPermits = 32;

  class Permit {
   public:
    Permit(Permit&& other) noexcept : free_(std::move(other.free_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (free_) free_->fetch_add(1, std::memory_order_acq_rel);
    }

   private:
    friend class RequestLimit;
    explicit Permit(std::shared_ptr<std::atomic<std::uint32_t>> free) : free_(std::move(free)) {}
    std::shared_ptr<std::atomic<std::uint32_t>> free_;
  };

  // None when every permit is taken.
  std::optional<Permit> try_acquire();

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> free_ = std::make_shared<std::atomic<std::uint32_t>>(kPermits);
};

// Whether the access mode approves the request at once, without asking.
bool approved_automatically(ServerRequestKind kind, proto::AccessMode access);

// The yes/no question asked for an approval request (credentials in the
// command or reason masked).
proto::UserInputQuestion approval_question(ServerRequestKind kind, const json::Node& params);

// Whether some answer to `question` carries the label "yes" in any letter
// case. No answers (the request was dropped) means no.
bool approval_granted(const proto::UserInputQuestion& question,
                      const std::optional<std::vector<proto::UserInputAnswer>>& answers);

// The approving or declining response of an approval request.
json::Value approval_response(ServerRequestKind kind, const json::Node& params, bool approved);

// One question of a user-input request: the id Codex answers it under and
// the question shown to the person.
struct CodexQuestion {
  std::string codex_id;
  proto::UserInputQuestion question;
};
std::vector<CodexQuestion> user_input_questions(const json::Node& params);

// {"answers":{codex id:{"answers":[labels]},...}}; no answers (the request
// was dropped) answers every question with no labels.
json::Value user_input_response(const std::vector<CodexQuestion>& questions,
                                const std::optional<std::vector<proto::UserInputAnswer>>& answers);

// Answers one request of the app server: at once when the access mode or the
// request decides, otherwise through `ask` in a task of its own on `ex`.
// Every request gets exactly one response or error response. `access` is
// the run's effective mode (full access when it approves everything).
void handle_server_request(const boost::asio::any_io_executor& ex, RpcClient client, json::Value id,
                           std::string method, json::Value params, proto::AccessMode access, const Ask& ask,
                           RequestLimit& limit);

}  // namespace tavik::harness::codex
