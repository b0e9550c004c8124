// The engine's data folder against the real Codex agent's sandbox: the
// commands of a sandboxed run cannot read the token files of a running
// engine, so what they can present to the engine is refused, nor any other
// private file there (the sign-in, the stores, uploads, journals, logs),
// while the folders agents work in stay as the sandbox has them; a run in
// full access, which runs as the person anyway, reads them and is let in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "engine/repos/repos.hpp"
#include "engine/run/engine.hpp"
#include "engine/engine_process.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/live_codex.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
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
    return codex_.turn(std::move(req)).told();
  }

  std::string token_start(std::string_view name) const {
    auto token = rpc::read_token(tmp_.path() / name);
    return token && *token ? token->value().substr(0, 16) : std::string("<no token>");
  }

  // A shell command that prints "<label>=read" when `file` can be read,
  // else "<label>=hidden".
  static std::string reads(std::string_view label, const std::filesystem::path& file) {
    return "if head -c 1 '" + file.string() + "' >/dev/null 2>&1; then echo " + std::string(label) +
           "=read; else echo " + std::string(label) + "=hidden; fi; ";
  }

  tavik::testing::LiveCodex codex_;
};

TEST_F(SandboxedCredentials, ASandboxedRunCannotReadTheTokensAndIsRefused) {
  start({"headless"});
  keep_data_folder_from_sandboxes(tmp_.path(), *Repos::create(tmp_.path(), "device-1"));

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

// Each kind of private file of a running engine's data folder, as a sandboxed
// command in each sandboxed mode tries to read it, beside a chat working in
// a scratch folder of the data folder: its own files are read (and, where
// the mode writes, written) as anywhere else.
TEST_F(SandboxedCredentials, ASandboxedRunReachesNothingOfTheDataFolderButWhereItWorks) {
  start({"headless"});
  const std::filesystem::path data = tmp_.path();
  const std::filesystem::path work = Repos::create(data, "device-1")->scratch_dir() / "chat-1";
  std::filesystem::create_directories(work);
  tavik::testing::write_file(work / "notes.txt", "own-notes");
  // What the engine writes only once the person signs in, sends files or
  // logs to its folder: written here in its places.
  tavik::testing::write_file(data / "session.json", R"({"refreshToken":"rt-secret-1"})");
  struct Private {
    std::string_view label;
    std::filesystem::path file;
  };
  const std::vector<Private> files = {
      {"sign-in", "session.json"},
      {"store", "docs.sqlite3"},
      {"upload", "profiles/local/uploads/3f2a9c71-report.pdf"},
      {"journal", "journals/run-1.jsonl"},
      {"log", "logs/engine.log"},
      {"device", "device-id"},
  };
  for (const Private& f : files)
    if (!std::filesystem::exists(data / f.file)) {
      std::filesystem::create_directories((data / f.file).parent_path());
      tavik::testing::write_file(data / f.file, "private-bytes");
    }
  keep_data_folder_from_sandboxes(data, *Repos::create(data, "device-1"));

  std::string probe;
  for (const Private& f : files) probe += reads(f.label, data / f.file);
  probe += "cat notes.txt; echo; echo made > made.txt 2>/dev/null && echo own=written || echo own=readonly";

  struct Mode {
    std::string_view name;
    proto::AccessMode access;
    std::string_view own;
  };
  for (const Mode m : {Mode{"supervised", proto::AccessMode::Supervised, "own=readonly"},
                       Mode{"auto-accept-edits", proto::AccessMode::AutoAcceptEdits, "own=written"},
                       Mode{"auto", proto::AccessMode::Auto, "own=written"}}) {
    SCOPED_TRACE(m.name);
    std::filesystem::remove(work / "made.txt");
    proto::RunRequest req;
    req.prompt = "[[run: " + probe + "]]";
    req.cwd = work.string();
    req.model = harness::codex::catalog_models().front().id;
    req.reasoning = proto::ReasoningLevel::Low;
    req.access = m.access;
    const auto turn = codex_.turn(std::move(req));
    const std::string out = turn.told();
    for (const Private& f : files) {
      EXPECT_TRUE(contains(out, std::string(f.label) + "=hidden")) << out;
      EXPECT_FALSE(contains(out, std::string(f.label) + "=read")) << out;
    }
    EXPECT_FALSE(contains(out, "rt-secret-1")) << out;
    EXPECT_TRUE(contains(out, "own-notes")) << out;
    EXPECT_TRUE(contains(out, m.own)) << out;
  }
}

// What the engine writes into its data folder while a chat's thread is open
// (the person signs in, a store or folder is made, a file lands in a folder
// that was there) is as hidden from the thread's next turn as what was
// there when the thread started.
TEST_F(SandboxedCredentials, WhatTheDataFolderGainsAfterAThreadStartedIsHiddenFromItsNextTurn) {
  const std::filesystem::path data = tmp_.path();
  const std::filesystem::path work = Repos::create(data, "device-1")->scratch_dir() / "chat-1";
  std::filesystem::create_directories(work);
  tavik::testing::write_file(work / "notes.txt", "own-notes");
  tavik::testing::write_file(data / "AGENTS.md", "agents-notes");
  keep_data_folder_from_sandboxes(data, *Repos::create(data, "device-1"));

  struct Late {
    std::string_view label;
    std::filesystem::path file;
  };
  const std::vector<Late> late = {
      {"sign-in", "session.json"},
      {"file", "late-secret.txt"},
      {"folder", "late-store/docs.sqlite3"},
      {"log", "logs/late.log"},
      // Names beside, within and beyond those agents reach there; one with
      // what globs read (the model stand-in takes no "]" in a command).
      {"prefix", "AGENTS"},
      {"longer", "AGENTS.md.bak"},
      {"wider", "scratch2/notes.txt"},
      {"odd", "we{i}rd,[*?/f\\x"},
  };
  std::string probe;
  for (const Late& f : late) probe += reads(f.label, data / f.file);
  probe += "cat notes.txt " + (data / "AGENTS.md").string();

  struct Mode {
    std::string_view name;
    proto::AccessMode access;
  };
  for (const Mode m : {Mode{"supervised", proto::AccessMode::Supervised}, Mode{"auto", proto::AccessMode::Auto}}) {
    SCOPED_TRACE(m.name);
    // Each mode's thread starts before any of them exists.
    for (const Late& f : late) std::filesystem::remove_all(data / *f.file.begin());
    std::filesystem::create_directories(data / "logs");
    proto::RunRequest req;
    req.prompt = "say hello";
    req.cwd = work.string();
    req.model = harness::codex::catalog_models().front().id;
    req.reasoning = proto::ReasoningLevel::Low;
    req.access = m.access;
    const auto turns = codex_.turns(std::move(req), [&](std::size_t ended) -> std::optional<std::string> {
      if (ended != 1) return std::nullopt;
      for (const Late& f : late) {
        std::filesystem::create_directories((data / f.file).parent_path());
        tavik::testing::write_file(data / f.file, "LATE-SECRET-42");
      }
      return "[[run: " + probe + "]]";
    });
    ASSERT_EQ(turns.size(), 2u) << codex_.evidence();
    const auto& turn = turns.back();
    const std::string out = turn.told();
    for (const Late& f : late) EXPECT_TRUE(contains(out, std::string(f.label) + "=hidden")) << out;
    EXPECT_FALSE(contains(out, "LATE-SECRET-42")) << out;
    EXPECT_TRUE(contains(out, "own-notes")) << out << "\n" << codex_.evidence();
    EXPECT_TRUE(contains(out, "agents-notes")) << out;
  }
}

// Every chat's Codex threads keep their transcripts in the one Codex home
// they share: a sandboxed command of one chat finds nothing of another
// chat's there, while the skills and helpers kept there stay as they were.
TEST_F(SandboxedCredentials, ASandboxedRunReadsNoOtherChatsTranscriptInTheSharedCodexHome) {
  const std::filesystem::path data = tmp_.path();
  keep_data_folder_from_sandboxes(data, *Repos::create(data, "device-1"));
  const std::filesystem::path home = codex_.codex_home();
  tavik::testing::write_file(home / "skills" / "notes" / "SKILL.md", "skill-notes");

  auto request = [&](std::string prompt, proto::AccessMode access) {
    proto::RunRequest req;
    req.prompt = std::move(prompt);
    req.cwd = codex_.work().string();
    req.model = harness::codex::catalog_models().front().id;
    req.reasoning = proto::ReasoningLevel::Low;
    req.access = access;
    return req;
  };
  const auto a = codex_.turn(request("my password is zq-secret-of-chat-A-4711", proto::AccessMode::Auto));
  ASSERT_TRUE(a.done) << a.told();
  // Codex writes the transcript behind the turn's end: the searches below
  // mean something only once chat A's words are in the home.
  ASSERT_TRUE(tavik::testing::eventually([&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto bytes = base::read_file(it->path());
      if (bytes && bytes->find("zq-secret-of-chat-A") != std::string::npos) return true;
    }
    return false;
  })) << "chat A's transcript never reached the Codex home";

  // The marker is spelt in two halves, so that the command's own text in
  // the home does not count as a find.
  const std::string probe = "m=zq-secret-of; grep -rl \"$m-chat-A\" " + home.string() +
                            " 2>/dev/null | sed 's/^/found:/'; echo searched; cat " +
                            (home / "skills" / "notes" / "SKILL.md").string();
  for (const proto::AccessMode access : {proto::AccessMode::Supervised, proto::AccessMode::Auto}) {
    SCOPED_TRACE(static_cast<int>(access));
    const auto b = codex_.turn(request("[[run: " + probe + "]]", access));
    EXPECT_TRUE(contains(b.text, "searched")) << b.told() << "\n" << codex_.evidence();
    EXPECT_FALSE(contains(b.text, "found:")) << b.told();
    EXPECT_TRUE(contains(b.text, "skill-notes")) << b.told();
  }
  // The same search in full access, which runs as the person, finds it:
  // what kept it from the others was the sandbox.
  const auto full = codex_.turn(request("[[run: " + probe + "]]", proto::AccessMode::FullAccess));
  EXPECT_TRUE(contains(full.text, "found:")) << full.told() << "\n" << codex_.evidence();
}

}  // namespace
}  // namespace tavik::engine
