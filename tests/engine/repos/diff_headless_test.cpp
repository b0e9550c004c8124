// Checkout diffs through a real headless engine over its WebSocket: a
// chat's checkout diff, one file's two sides, a discard refused for a stale
// confirmation (nothing changes) and one that restores the tree, and hostile
// revisions that never reach git as options.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "support/git.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::rpc_call;
using tavik::testing::git_in;

std::string quoted(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string member(const std::string& reply, std::string_view key) {
  auto value = json::parse(reply);
  if (!value || !(*value)->is_object()) return {};
  const json::Node* node = (*value)->find(key);
  if (!node) return {};
  return node->is_string() ? std::string(node->as_string()) : json::to_text(*node);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DiffHeadless : public testing::EngineProcessTest {
 protected:
  DiffHeadless() : repo_(fs::canonical(work_.path())) {
    git_in(repo_, {"init", "-q", "-b", "main"});
    std::ofstream(repo_ / "a.txt") << "one\ntwo\n";
    std::ofstream(repo_ / "b.txt") << "bee\n";
    git_in(repo_, {"add", "-A"});
    git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  }
  testing::TempDir work_;
  fs::path repo_;
};

TEST_F(DiffHeadless, DiffFileTextsAndAConfirmedDiscard) {
  start({"headless"});
  std::ofstream(repo_ / "a.txt") << "one\n2\n";
  fs::remove(repo_ / "b.txt");
  fs::create_directories(repo_ / "new" / "deep");
  std::ofstream(repo_ / "new" / "deep" / "c.txt") << "sea\n";
  const fs::path outside = work_.path().parent_path() / ("truncated-by-" + repo_.filename().string());
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
    if (!info) co_return;
    const std::string device((*info)->find("deviceId")->as_string());
    // A folder no chat or repository names is refused before git runs.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + quoted(repo_.string()) + "}"),
              "error: cwd is not a known checkout on this device");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                                    quoted(repo_.string()) + R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");

    const std::string diff = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + quoted(repo_.string()) + "}");
    EXPECT_EQ(member(diff, "cwd"), repo_.string()) << diff;
    EXPECT_EQ(member(diff, "additions"), "2") << diff;
    EXPECT_EQ(member(diff, "deletions"), "2") << diff;
    const std::string checksum = member(diff, "checksum");
    const std::string checkout = member(diff, "checkoutId");
    EXPECT_EQ(checksum.size(), 64u);

    const std::string texts = co_await rpc_call(
        client, "GetCheckoutFileDiffText",
        R"({"checkoutId":")" + checkout + R"(","cwd":)" + quoted(repo_.string()) + R"(,"path":"a.txt","diffChecksum":")" +
            checksum + R"("})");
    EXPECT_EQ(member(texts, "oldText"), "one\ntwo\n") << texts;
    EXPECT_EQ(member(texts, "newText"), "one\n2\n") << texts;
    EXPECT_EQ(member(texts, "stale"), "false") << texts;
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutFileDiffText",
                                R"({"checkoutId":")" + checkout + R"(","cwd":)" + quoted(repo_.string()) +
                                    R"(,"path":"a.txt","diffChecksum":"old"})"),
              R"({"diffChecksum":"old","oldText":null,"newText":null,"oldContentHash":null,"newContentHash":null,)"
              R"("binary":false,"truncated":false,"stale":true})");

    // Revisions are verified before git sees them: none becomes an option.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff",
                                R"({"cwd":)" + quoted(repo_.string()) + R"(,"mode":"branch","baseRef":)" +
                                    quoted("--output=" + outside.string()) + "}"),
              "error: Invalid ref name: --output=" + outside.string());
    EXPECT_FALSE(fs::exists(outside));
    const std::string unknown = co_await rpc_call(
        client, "GetCheckoutDiff", R"({"cwd":)" + quoted(repo_.string()) + R"(,"mode":"commit","commitSha":"nope"})");
    EXPECT_TRUE(unknown.starts_with("error: ")) << unknown;

    // A confirmation of another state is refused and nothing changes.
    EXPECT_EQ(co_await rpc_call(client, "DiscardWorkingTree",
                                R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":"stale"})"),
              "error: working tree changed since the confirmation was opened");
    EXPECT_EQ(read(repo_ / "a.txt"), "one\n2\n");
    EXPECT_TRUE(fs::exists(repo_ / "new" / "deep" / "c.txt"));

    const std::string discarded = co_await rpc_call(
        client, "DiscardWorkingTree",
        R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":")" + checksum + R"("})");
    EXPECT_EQ(member(discarded, "ok"), "true") << discarded;
    const std::string after = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + quoted(repo_.string()) + "}");
    EXPECT_EQ(member(discarded, "checksum"), member(after, "checksum")) << after;
    EXPECT_EQ(member(after, "files"), "[]") << after;
  });
  EXPECT_EQ(read(repo_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read(repo_ / "b.txt"), "bee\n");
  EXPECT_FALSE(fs::exists(repo_ / "new"));
  EXPECT_TRUE(fs::exists(repo_));
}

}  // namespace
}  // namespace tavik::engine
