#pragma once
// A model provider on a loopback port for tests: it speaks the Responses API
// (POST <base>/responses, answered as server-sent events) the way Codex
// expects it, and the web service's token refresh, so that agents and the
// engine's sign-in can run against it without any outside service.
//
// What a model answer does is chosen by markers in the newest user message:
//   (none)             the text "Hello from mock provider. You said: <text>" in small deltas
//   [[reason]]         a reasoning summary before the answer
//   [[slow]]           40 deltas, one every 250 ms (time to steer or interrupt)
//   [[run: CMD]]       a call of the shell tool (exec_command, shell_command or shell,
//                      whichever the request offers) with CMD
//   [[patch]]          a call of apply_patch adding "mock-file.txt"
//   [[mcp: TOOL {json}]] a call of the offered tool named TOOL (or "…__TOOL", or a member
//                      TOOL of a namespace tool) with the JSON arguments; when none is
//                      offered, the text "mock provider: no offered tool is named TOOL"
//   [[fail:CODE]]      HTTP status CODE with an error body
//   [[failstream]]     the stream starts, then ends with response.failed
//   [[title]]          the short answer "Mock Session Title"
// A request whose newest input item is a tool's output gets the final text
// "Tool finished. Output: <first 300 bytes of the output>".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::testing {

// One request as it arrived.
struct ProviderRequest {
  std::string method;
  std::string path;  // the target without its query
  std::string query;  // what follows "?", when anything does
  std::optional<std::string> authorization;
  std::string body;
};

class ModelProvider {
 public:
  ModelProvider();
  ModelProvider(const ModelProvider&) = delete;
  ModelProvider& operator=(const ModelProvider&) = delete;
  ~ModelProvider();

  // Listens on 127.0.0.1 on a free port and serves on a thread of its own.
  // Throws when the port cannot be opened.
  void start();
  std::uint16_t port() const;

  // "http://127.0.0.1:PORT/api/inference/v1": a model provider's base address.
  std::string base_url() const;
  // "http://127.0.0.1:PORT": the web service's base address.
  std::string web_url() const;

  // Every request so far, oldest first.
  std::vector<ProviderRequest> requests() const;
  // The requests whose path ends with `suffix`.
  std::vector<ProviderRequest> requests_to(std::string_view suffix) const;
  // A line for each request so far, for a failure message: when it came (ms
  // since the start), what a model request asked, and when its answer ended,
  // whole or broken off (the client went away).
  std::string log() const;
  // Waits until at least `count` requests whose path ends with `suffix` have
  // arrived, at most `limit`; false when they did not.
  bool wait_for_requests(std::string_view suffix, std::size_t count, std::chrono::milliseconds limit) const;

  // Model requests whose Authorization header is not "Bearer <token>" are
  // answered with 401. None (the start) accepts any.
  void require_bearer(std::optional<std::string> token);

  // The token refresh ("POST /api/auth/desktop-refresh") answers 200 with
  // {"accessToken":…,"refreshToken":…}. Until one of these is called it
  // answers 503.
  void set_token(std::string access_token, std::string refresh_token);
  // A refresh carrying another refresh token than this one is answered with
  // 401 (the token was revoked or rotated). None accepts any.
  void expect_refresh_token(std::optional<std::string> refresh_token);
  // "GET <path>" of the web service answers `status` and `body`, after
  // `delay` (a stand-in for a slow service).
  void set_web_reply(std::string path, int status, std::string body,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // "<method> <path>" of the web service (any method) answers `status` and
  // `body`; it wins over `set_web_reply` for that method.
  void set_web_reply_for(std::string method, std::string path, int status, std::string body);
  // The refresh answers with exactly this status and body instead.
  void set_refresh_reply(int status, std::string body);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace tavik::testing
