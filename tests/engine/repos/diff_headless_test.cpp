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
#include "support/json_text.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::rpc_call;
using tavik::testing::git_in;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with expected text fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh repository whose single commit holds a.txt and b.txt, so every later
// difference comes from the test's own writes. The engine is not started here; a test calls
// start() itself.
class DiffHeadless : public testing::EngineProcessTest {
 protected:
  // The path is resolved first because replies are compared with repo_ as text, and a symlink in
  // the temporary path would make equal folders look different.
  DiffHeadless() : repo_(fs::canonical(work_.path())) {
    git_in(repo_, {"init", "-q", "-b", "main"});
    std::ofstream(repo_ / "a.txt") << "one\ntwo\n";
    std::ofstream(repo_ / "b.txt") << "bee\n";
    git_in(repo_, {"add", "-A"});
    // The author is given on the command line, so the commit does not depend on the git
    // configuration of the machine.
    git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  }
  // Must stay above repo_: members are initialized in declaration order, and repo_ is computed
  // from work_.path().
  testing::TempDir work_;
  fs::path repo_;
};

TEST_F(DiffHeadless, DiffFileTextsAndAConfirmedDiscard) {
  start({"headless"});
  std::ofstream(repo_ / "a.txt") << "one\n2\n";
  fs::remove(repo_ / "b.txt");
  // Two levels of new folders, so that the discard has to remove the emptied folders as well as
  // the file.
  fs::create_directories(repo_ / "new" / "deep");
  std::ofstream(repo_ / "new" / "deep" / "c.txt") << "sea\n";
  // Lies beside the repository, not in it, and carries the repository folder's name so that runs
  // with different temporary folders do not share it.
  const fs::path outside = work_.path().parent_path() / ("truncated-by-" + repo_.filename().string());
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // A folder no chat or repository names is refused before git runs.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}"),
              "error: cwd is not a known checkout on this device");
    // This chat's cwd is what makes the folder known: the same request that was just refused
    // succeeds below.
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");

    const std::string diff = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
    EXPECT_EQ(testing::member(diff, "cwd"), repo_.string()) << diff;
    // Untracked files count too. In a.txt "two" became "2" (+1 -1), c.txt is new (+1) and b.txt is
    // gone (-1), which gives 2 and 2.
    EXPECT_EQ(testing::member(diff, "additions"), "2") << diff;
    EXPECT_EQ(testing::member(diff, "deletions"), "2") << diff;
    // The checksum names this exact state of the tree. It is handed back below, first to read a
    // file's two sides and then to confirm the discard.
    const std::string checksum = testing::member(diff, "checksum");
    const std::string checkout = testing::member(diff, "checkoutId");
    EXPECT_EQ(checksum.size(), 64u);

    const std::string texts = co_await rpc_call(
        client, "GetCheckoutFileDiffText",
        R"({"checkoutId":")" + checkout + R"(","cwd":)" + testing::quoted(repo_.string()) + R"(,"path":"a.txt","diffChecksum":")" +
            checksum + R"("})");
    EXPECT_EQ(testing::member(texts, "oldText"), "one\ntwo\n") << texts;
    EXPECT_EQ(testing::member(texts, "newText"), "one\n2\n") << texts;
    EXPECT_EQ(testing::member(texts, "stale"), "false") << texts;
    // An outdated checksum is no error: the reply repeats it, leaves both sides null and sets
    // stale. The whole reply is compared, so the order of its members matters as well.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutFileDiffText",
                                R"({"checkoutId":")" + checkout + R"(","cwd":)" + testing::quoted(repo_.string()) +
                                    R"(,"path":"a.txt","diffChecksum":"old"})"),
              R"({"diffChecksum":"old","oldText":null,"newText":null,"oldContentHash":null,"newContentHash":null,)"
              R"("binary":false,"truncated":false,"stale":true})");

    // Revisions are verified before git sees them: none becomes an option.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff",
                                R"({"cwd":)" + testing::quoted(repo_.string()) + R"(,"mode":"branch","baseRef":)" +
                                    testing::quoted("--output=" + outside.string()) + "}"),
              "error: Invalid ref name: --output=" + outside.string());
    EXPECT_FALSE(fs::exists(outside));
    const std::string unknown = co_await rpc_call(
        client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + R"(,"mode":"commit","commitSha":"nope"})");
    EXPECT_TRUE(unknown.starts_with("error: ")) << unknown;

    // A confirmation of another state is refused and nothing changes.
    EXPECT_EQ(co_await rpc_call(client, "DiscardWorkingTree",
                                R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":"stale"})"),
              "error: working tree changed since the confirmation was opened");
    // A tracked edit and an untracked file are both checked, since a discard has to treat the two
    // differently.
    EXPECT_EQ(read(repo_ / "a.txt"), "one\n2\n");
    EXPECT_TRUE(fs::exists(repo_ / "new" / "deep" / "c.txt"));

    // The checksum from the first diff still fits, because none of the requests in between changed
    // the tree.
    const std::string discarded = co_await rpc_call(
        client, "DiscardWorkingTree",
        R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":")" + checksum + R"("})");
    EXPECT_EQ(testing::member(discarded, "ok"), "true") << discarded;
    // The discard's reply carries the checksum of the state it left, which must equal that of a
    // diff asked for afterwards.
    const std::string after = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
    EXPECT_EQ(testing::member(discarded, "checksum"), testing::member(after, "checksum")) << after;
    EXPECT_EQ(testing::member(after, "files"), "[]") << after;
  });
  // Read from disk, so the result does not rest on the engine's own account of it.
  EXPECT_EQ(read(repo_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read(repo_ / "b.txt"), "bee\n");
  // Git does not track empty folders, so leftover ones would be missing from the diff above; only
  // this check finds them.
  EXPECT_FALSE(fs::exists(repo_ / "new"));
  EXPECT_TRUE(fs::exists(repo_));
}

}  // namespace
}  // namespace tavik::engine

namespace tavik::engine {
namespace {

// The mock agent writes a file in its turn; the checkout-diff watch of its
// chat shows it.
TEST_F(DiffHeadless, TheCheckoutDiffWatchShowsWhatTheAgentWrites) {
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");
    auto stream = co_await client.subscribe("WatchCheckoutDiffs", testing::rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(stream);
    // The ASSERT macros use a plain return, which a coroutine does not allow, hence the EXPECT
    // followed by co_return.
    if (!stream) co_return;
    // The checkout is followed from now on; its first capture shows no change.
    std::string first;
    // Messages without an empty file list may come first, so up to five are read, and the loop
    // stops at the first that matches.
    for (int i = 0; i < 5 && first.find(R"("files":[])") == std::string::npos; ++i)
      first = co_await testing::rpc_next(*stream, std::chrono::seconds(20));
    EXPECT_NE(first.find(R"("files":[])"), std::string::npos) << first;

    // The reply only shows that the command was accepted. The write happens later, in the agent's
    // turn, and is awaited on the stream.
    const std::string queued = co_await rpc_call(
        client, "QueueCommand",
        R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"/touch made-by-agent.txt","harness":"mock","cwd":)" +
            testing::quoted(repo_.string()) + R"(,"sandbox":"workspace-write"}}})");
    EXPECT_FALSE(queued.starts_with("error")) << queued;
    std::string seen;
    for (int i = 0; i < 10 && seen.find("made-by-agent.txt") == std::string::npos; ++i)
      seen = co_await testing::rpc_next(*stream, std::chrono::seconds(20));
    // Stricter than the loop, which stops at the bare name: the file must appear as a path entry,
    // and the same message must name this checkout.
    EXPECT_NE(seen.find(R"("path":"made-by-agent.txt")"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("cwd":)" + testing::quoted(repo_.string())), std::string::npos) << seen;
  });
}

}  // namespace
}  // namespace tavik::engine
