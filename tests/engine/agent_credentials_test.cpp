// The engine's IPC tokens against the real Codex agent's sandbox: the
// commands of a sandboxed run cannot read the token files of a running
// engine, so what they can present to the engine is refused; a run in full
// access, which runs as the person anyway, reads them and is let in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "engine/engine_process.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/live_codex.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/process.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::contains;

class SandboxedCredentials : public testing::EngineProcessTest {
 protected:
  void SetUp() override {
    if (std::string why = codex_.prepare(); !why.empty()) GTEST_SKIP() << why;
  }

  // A shell command that reads the token file `name` of the engine's data
  // folder and opens the engine's WebSocket with what it read; it prints
  // "<label>:<status> <first 16 characters read, or denied>" (no status when
  // the engine says nothing for a minute).
  std::string dial_with(std::string_view label, std::string_view name) const {
    const std::string file = (tmp_.path() / name).string();
    return "t=$(cat " + file + " 2>/dev/null || echo denied); exec 3<>/dev/tcp/127.0.0.1/" +
           std::to_string(port_) +
           "; printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nAuthorization: Bearer %s\\r\\n"
           "Connection: Upgrade\\r\\nUpgrade: websocket\\r\\nSec-WebSocket-Version: 13\\r\\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n' \"$t\" >&3; s=$(timeout 60 head -c 12 <&3); "
           "exec 3<&-; echo \"" +
           std::string(label) + ":${s#HTTP/1.1 } ${t:0:16}\"";
  }

  // One turn whose command dials the engine with each token file.
  std::string turn(proto::AccessMode access) {
    proto::RunRequest req;
    req.prompt = "[[run: " + dial_with("person", rpc::kClientTokenFile) + "; " +
                 dial_with("agent", rpc::kAgentTokenFile) + "]]";
    req.cwd = codex_.work().string();
    req.model = harness::codex::catalog_models().front().id;
    req.reasoning = proto::ReasoningLevel::Low;
    req.access = access;
    return codex_.turn(std::move(req)).text;
  }

  std::string token_start(std::string_view name) const {
    auto token = rpc::read_token(tmp_.path() / name);
    return token && *token ? token->value().substr(0, 16) : std::string("<no token>");
  }

  tavik::testing::LiveCodex codex_;
};

TEST_F(SandboxedCredentials, ASandboxedRunCannotReadTheTokensAndIsRefused) {
  start({"headless"});
  harness::codex::keep_unreadable({tmp_.path() / rpc::kClientTokenFile, tmp_.path() / rpc::kAgentTokenFile});

  // A writing sandbox with the network open: the engine is reachable, the
  // tokens are not.
  const std::string sandboxed = turn(proto::AccessMode::Auto);
  EXPECT_TRUE(contains(sandboxed, "person:401 denied")) << sandboxed;
  EXPECT_TRUE(contains(sandboxed, "agent:401 denied")) << sandboxed;
  EXPECT_FALSE(contains(sandboxed, token_start(rpc::kClientTokenFile))) << sandboxed;
  EXPECT_FALSE(contains(sandboxed, token_start(rpc::kAgentTokenFile))) << sandboxed;

  // The same command in full access reads both and gets in: what kept the
  // sandboxed run out was the sandbox hiding the files.
  const std::string full = turn(proto::AccessMode::FullAccess);
  EXPECT_TRUE(contains(full, "person:101 " + token_start(rpc::kClientTokenFile))) << full;
  EXPECT_TRUE(contains(full, "agent:101 " + token_start(rpc::kAgentTokenFile))) << full;
}

}  // namespace
}  // namespace tavik::engine
