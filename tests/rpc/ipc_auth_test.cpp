/*
 * Tests the tokens that let a caller onto the RPC connection, using real files in a temporary
 * directory. One call issues a client token and an agent token into a data directory, others write
 * or read a single token file, and the candidate lists combine those files with two environment
 * variables. The last tests match an Authorization header against a token and derive a grant for
 * one chat from the agent secret. The umask and the environment belong to the whole process, so
 * these tests must not run side by side in threads.
 */
#include "rpc/ipc_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace tavik::rpc {
namespace {

namespace fs = std::filesystem;

// Keeps just the permission bits, so that the result compares directly with 0600. A link is
// followed to its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the caller goes on. Binary mode keeps the bytes as given.
void write_plain(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

using EnvGuard = tavik::testing::ScopedEnv;

// A token is 32 bytes written as 64 lower-case hex digits; upper case does not pass.
bool is_token(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(IpcTokens, IssuedOwnerOnlyFreshAndReadBack) {
  testing::TempDir dir;
  fs::path data = dir / "nested" / "data";  // parents are created
  auto first = issue_tokens(data);
  ASSERT_TRUE(first) << first.error().display();
  ::umask(0);  // a wide creation mask must not widen the files
  // Issues over the files of the first call. Both tokens must change, or a token from an earlier
  // start would still be good.
  auto second = issue_tokens(data);
  ::umask(022);
  ASSERT_TRUE(second) << second.error().display();

  for (auto [name, token] :
       {std::pair{"ipc-token", second->client}, std::pair{"ipc-token-agent", second->agent}}) {
    fs::path p = data / name;
    EXPECT_EQ(mode_of(p), 0600u) << name;
    auto content = base::read_file(p);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, token + "\n");
    EXPECT_TRUE(is_token(token));
    // The file ends in a newline that is not part of the token, so reading must strip it.
    auto read = read_token(p);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, token);
  }
  EXPECT_NE(second->client, second->agent);
  EXPECT_NE(second->client, first->client);
  EXPECT_NE(second->agent, first->agent);
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  // Wider than the loop above: it also catches a leftover with .tmp in the middle of its name,
  // such as ipc-token.tmp.1.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
}

// A sandbox hides a token file from an agent's commands by covering that
// file: a new token must land in the same file, or a command that outlives
// the engine would read the next engine's token. Only a plain file of ours
// with one name is kept; anything else in its place is replaced, never
// written through.
TEST(IpcTokens, ANewTokenLandsInTheFileThatStands) {
  testing::TempDir dir;
  // lstat looks at the name itself and not at a link's target. An equal inode number before and
  // after shows that the token was written into the standing file, not renamed over it.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(issue_tokens(dir.path()));
  const auto client_file = inode(dir / "ipc-token");
  const auto agent_file = inode(dir / "ipc-token-agent");
  ::chmod((dir / "ipc-token").c_str(), 0644);
  // The file was just opened up to 0644. Since it must be kept and not replaced, its mode has to
  // be narrowed back to 0600 in place.
  auto again = issue_tokens(dir.path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(inode(dir / "ipc-token"), client_file);
  EXPECT_EQ(inode(dir / "ipc-token-agent"), agent_file);
  EXPECT_EQ(mode_of(dir / "ipc-token"), 0600u);
  EXPECT_EQ(*base::read_file(dir / "ipc-token"), again->client + "\n");

  // These two stand behind the symlink and the hard link below. Their content is checked at the
  // end, where a write that went through either link would show.
  write_plain(dir / "elsewhere", "left alone\n");
  write_plain(dir / "linked", "old\n");
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere", p); }},
      {"a file with a second name", [&](const fs::path& p) { fs::create_hard_link(dir / "linked", p); }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "token";
    // Clears the regular file the previous case left; on the first round there is nothing to
    // remove, which is no error.
    fs::remove(p);
    c.place(p);
    ASSERT_TRUE(write_token(p, "fresh")) << c.name;
    // symlink_status does not follow links, so a symlink left in place fails here even though its
    // target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << c.name;
    EXPECT_EQ(*base::read_file(p), "fresh\n") << c.name;
    EXPECT_EQ(mode_of(p), 0600u) << c.name;
  }
  EXPECT_EQ(*base::read_file(dir / "elsewhere"), "left alone\n");
  EXPECT_EQ(*base::read_file(dir / "linked"), "old\n");
}

// Clients read the token files whenever they dial, also while an engine
// starts and issues new tokens: every read finds a whole token, the old one
// or the new one, never an empty or partial file.
TEST(IpcTokens, AReaderNeverSeesATokenFileBeingRewritten) {
  testing::TempDir dir;
  const fs::path p = dir / "ipc-token";
  // Each token repeats one letter and both have the same length, so a mix such as aaabbb equals
  // neither and is counted as torn.
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  ASSERT_TRUE(write_token(p, first));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto t = read_token(p);
      reads.fetch_add(1, std::memory_order_relaxed);
      // Three things count as torn: a read error, a file that reads as blank, and a text that is
      // neither token. The result holds an optional, hence the two stars.
      if (!t || !*t || (**t != first && **t != second)) torn.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Wait for the reader to run before rewriting under it.
  while (reads.load() == 0) std::this_thread::yield();
  // Starts with the second token, as the first already stands in the file, so each write changes
  // the content.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(write_token(p, i % 2 ? first : second));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// Reading has three outcomes: a token with the blanks around it removed, no token for a blank or
// missing file, and an error for bytes that are not valid text.
TEST(IpcTokens, ReadingTokenFiles) {
  testing::TempDir dir;
  write_plain(dir / "padded", "  \n abc123 \r\n\n");
  write_plain(dir / "blank", " \n\t\n");
  write_plain(dir / "binary", "ab\xff\xfe");
  EXPECT_EQ(*read_token(dir / "padded"), std::optional<std::string>("abc123"));
  EXPECT_EQ(*read_token(dir / "blank"), std::nullopt);
  EXPECT_EQ(*read_token(dir / "missing"), std::nullopt);
  EXPECT_FALSE(read_token(dir / "binary"));
}

// What `TAVIK_IPC_TOKEN_FILE` names may be anything: only a regular file (or
// a link to one) is read, and only as much as a token can take. A FIFO with
// no writer, a device that never ends or a huge file answers at once.
TEST(IpcTokens, OnlyASmallRegularFileIsReadAsAToken) {
  testing::TempDir dir;
  write_plain(dir / "token", "abc123\n");
  fs::create_symlink(dir / "token", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_plain(dir / "huge", std::string(1 << 20, 'a'));
  fs::create_directory(dir / "folder");
  EXPECT_EQ(*read_token(dir / "link"), std::optional<std::string>("abc123"));
  // These must give an error and not the empty result of a missing file. If reading the FIFO or
  // the endless device went wrong, the test could hang here instead of failing.
  for (const fs::path& p : {dir / "fifo", fs::path("/dev/zero"), dir / "huge", dir / "folder"}) {
    auto t = read_token(p);
    EXPECT_FALSE(t) << p;
  }
}

// The blocks walk through the order of precedence. With neither variable set, the token comes from
// the data directory, and without a directory there are no candidates.
TEST(IpcTokens, ClientCandidates) {
  testing::TempDir dir;
  write_plain(dir / "ipc-token", "filetoken\n");
  write_plain(dir / "ipc-token-agent", "agentsecret\n");
  {
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
    EnvGuard var("TAVIK_IPC_TOKEN", nullptr);
    EXPECT_EQ(client_tokens(dir.path()), std::vector<std::string>{"filetoken"});
    EXPECT_EQ(agent_client_tokens(dir.path()), std::vector<std::string>{"agentsecret"});
    EXPECT_TRUE(agent_client_tokens(std::nullopt).empty());
    EXPECT_TRUE(client_tokens(std::nullopt).empty());
  }
  {
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
    // The variable's token is trimmed and goes before the one from the file. The agent list
    // ignores this variable.
    EnvGuard var("TAVIK_IPC_TOKEN", " envtoken ");
    EXPECT_EQ(client_tokens(dir.path()), (std::vector<std::string>{"envtoken", "filetoken"}));
    EXPECT_EQ(agent_client_tokens(dir.path()), std::vector<std::string>{"agentsecret"});
  }
  {
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
    // The same token from both sources is listed once, so a client does not try it twice.
    EnvGuard var("TAVIK_IPC_TOKEN", "filetoken");
    EXPECT_EQ(client_tokens(dir.path()), std::vector<std::string>{"filetoken"});
  }
  {
    // A named token file replaces all other sources. When it is missing there is no fallback, so
    // both lists stay empty even though the variable and the data directory hold tokens.
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", (dir / "missing").c_str());
    EnvGuard var("TAVIK_IPC_TOKEN", "envtoken");
    EXPECT_TRUE(client_tokens(dir.path()).empty());
    EXPECT_TRUE(agent_client_tokens(dir.path()).empty());
  }
  {
    // The named file also serves agents, and no data directory is needed.
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", (dir / "ipc-token").c_str());
    EnvGuard var("TAVIK_IPC_TOKEN", nullptr);
    EXPECT_EQ(agent_client_tokens(std::nullopt), std::vector<std::string>{"filetoken"});
  }
  {
    // An empty path counts as unset, so the data directory is used again.
    EnvGuard file("TAVIK_IPC_TOKEN_FILE", "");
    EnvGuard var("TAVIK_IPC_TOKEN", nullptr);
    EXPECT_EQ(client_tokens(dir.path()), std::vector<std::string>{"filetoken"});
  }
}

TEST(IpcTokens, BearerMatching) {
  const std::string token = std::string(64, 'a');
  struct Case {
    std::optional<std::string> header;
    bool matches;
  };
  // The scheme matches in any case but must be followed by a space, not a tab. Blanks around the
  // token are ignored, and the rest must equal it in full: 65 or 63 characters fail.
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"BeArEr " + token, true},
      {"Bearer " + token + "\n", true},
      {"Bearer   " + token + " \t", true},
      {"Bearer\t" + token, false},
      {std::nullopt, false},
      {"Bear", false},
      {"Bearer " + token + "a", false},
      {"Bearer " + token.substr(1), false},
      {"Basic " + token, false},
      {"Bearer " + std::string(64, 'b'), false},
      {"Bearer ", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(bearer_matches(token, h), c.matches) << (c.header ? *c.header : "<none>");
  }
  // An empty token must match nothing, even a header whose credential is just as empty.
  EXPECT_FALSE(bearer_matches("", std::string_view("Bearer ")));
}

// A grant depends on nothing but the secret and the chat, so it can be computed again instead of
// stored. Another chat or a new secret gives another grant.
TEST(IpcTokens, AgentGrantsAreBoundToTheirChat) {
  std::string secret = *generate_token();
  std::string a = agent_grant(secret, "chat-a");
  EXPECT_TRUE(is_token(a));
  EXPECT_EQ(a, agent_grant(secret, "chat-a"));
  EXPECT_NE(a, agent_grant(secret, "chat-b"));
  EXPECT_NE(a, agent_grant(*generate_token(), "chat-a"));
  EXPECT_NE(a, secret);
}

}  // namespace
}  // namespace tavik::rpc
