// GitHub remotes and commit-author avatars, against a loopback stand-in for
// GitHub's REST interface and its picture host.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/history/git_history.hpp"
#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// A request as the stand-in saw it.
struct Seen {
  // Path and query exactly as they stood in the request line, so a test can tell one page number
  // or picture size from another.
  std::string target;
  std::string authorization;  // empty when none came
};

// Answers GET requests from a table of target -> (status, body); 404 for
// anything else. One connection at a time, closed after each answer.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, which base() reads back. The acceptor is already
  // bound and listening when its constructor returns, so a client that connects before the thread
  // reaches accept() waits in the queue instead of being refused.
  StandIn() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The flag is looked at after accept() because the connection that wakes the thread for
        // shutdown is accepted like any other and must not be served.
        if (ec || stopping_) return;
        serve(socket);
      }
    });
  }
  // accept() blocks, so the destructor sets the flag first and then connects once to wake the
  // thread. With the two swapped, the thread could start serving the poke and wait for a request
  // that never comes, while join() waits for the thread.
  ~StandIn() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The whole target must match, query included; a second answer for the same target replaces the
  // first. The lock is needed because the serving thread looks the table up at the same time.
  void answer(const std::string& target, int status, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[target] = {status, std::move(body)};
  }
  // Returns a copy taken under the lock, so a test can walk the list while the thread goes on
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    Seen request;
    const auto first_space = head.find(' ');
    // The target lies between the first two spaces. For "GET /a?b=1 HTTP/1.1" they are at 3 and
    // 10, so 10 - 3 - 1 = 6 characters are taken from position 4: "/a?b=1".
    request.target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
    if (auto at = head.find("Authorization: "); at != std::string::npos)
      request.authorization = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    std::pair<int, std::string> reply{404, "not here"};
    {
      // The request is recorded before its answer is written. Once a client has its answer, seen()
      // already counts the request, and the tests rely on this when they compare sizes before and
      // after a call.
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
      if (auto it = routes_.find(request.target); it != routes_.end()) reply = it->second;
    }
    const std::string text = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                             std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
    asio::write(socket, asio::buffer(text), ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards routes_ and seen_
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<Seen> seen_;
  // Started in the constructor's body, when the members it uses all exist, and joined in the
  // destructor before they go.
  std::thread thread_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner and name keep their case, while blanks around the URL, a trailing slash and ".git" are
// dropped. A dot is accepted in the repository name but not in the owner, and the host must be
// github.com as a whole, not just begin with it.
TEST(GitHubRemote, RecognisesGitHubRepositoriesOnly) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"git@github.com:Owner/app.git", P{"Owner", "app"}},
      {"https://github.com/owner/my.app/", P{"owner", "my.app"}},
      {"  ssh://git@github.com/o_1/r-2.git ", P{"o_1", "r-2"}},
      {"https://github.com/owner/name/extra", std::nullopt},
      {"https://github.com/own.er/name", std::nullopt},
      {"https://gitlab.com/owner/name", std::nullopt},
      {"https://github.com.evil/owner/name", std::nullopt},
      {"git@github.com:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repos::parse_github_remote(c.url), c.want) << c.url;

  // Two spellings are the same remote whatever their scheme, user, ".git" or trailing slash, and
  // here also whatever the case of owner and name.
  EXPECT_TRUE(repos::same_remote("https://github.com/Owner/App", "https://github.com/owner/app.git/"));
  EXPECT_TRUE(repos::same_remote("git@github.com:owner/app.git", "https://github.com/Owner/App"));
  EXPECT_TRUE(repos::same_remote("ssh://me@host.example/x/y.git", "https://host.example/x/y"));
  EXPECT_FALSE(repos::same_remote("https://github.com/owner/app", "https://github.com/owner/other"));
}

TEST(GitAvatars, AsksGitHubOncePerPageAndKeepsPicturesOnDisk) {
  tavik::testing::TempDir dir;
  StandIn github;
  tavik::testing::ScopedEnv token("GITHUB_TOKEN", "secret-token");
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  // ASSERT_TRUE returns only from this lambda: a failing git call marks the test failed, but the
  // test body goes on.
  auto git = [&](std::vector<std::string> args) { ASSERT_TRUE(platform::run_program("git", args, repo)); };
  git({"init", "-q"});
  git({"remote", "add", "origin", "git@github.com:Own/App.git"});

  const std::string pictures = github.base() + "/avatars";
  // Each commit stands for one outcome: an e-mail with blanks and capitals, an empty e-mail with
  // the same picture, no GitHub author, a picture that is too large, and a picture on a host that
  // cannot be reached.
  github.answer("/repos/Own/App/commits?per_page=50&page=4", 200,
                R"([{"sha":"AAA111","author":{"avatar_url":")" + pictures + R"(/1?v=4"},"commit":{"author":{"email":" Ann@Example.com "}}},)"
                R"({"sha":"bbb222","author":{"avatar_url":")" + pictures + R"(/1?v=4"},"commit":{"author":{"email":""}}},)"
                R"({"sha":"ccc333","author":null,"commit":{"author":{"email":"nobody@example.com"}}},)"
                R"({"sha":"ddd444","author":{"avatar_url":")" + pictures + R"(/big"},"commit":{"author":{"email":"big@example.com"}}},)"
                R"({"sha":"eee555","author":{"avatar_url":"http://example.invalid/x"},"commit":{"author":{"email":"far@example.com"}}}])");
  // The size is added to whatever query the picture's URL has: "&s=40" after "?v=4", but "?s=40"
  // for the URL without a query below.
  github.answer("/avatars/1?v=4&s=40", 200, "picture-one");
  // One byte more than 2 MiB (2097153 bytes), which must leave this author without a picture.
  github.answer("/avatars/big?s=40", 200, std::string((std::size_t{2} << 20) + 1, 'x'));

  auto repos = GitHistory::create(dir / "data", "device");
  // The base is given with a trailing slash on purpose; the target checked below still starts with
  // a single one.
  repos->set_github_api_base(github.base() + "/");
  const std::vector<proto::GitAvatarAuthor> authors = {
      {"bbb222", "Someone@Else.com"},  // found by its commit, answered under its own e-mail
      {"zzz", "ann@example.com"},      // found by e-mail
      {"ccc333", "nobody@example.com"},
      {"ddd444", "big@example.com"},
      {"eee555", "far@example.com"},
  };
  // cursor 150, limit 50: page 4 of 50.
  auto found = repos->resolve_git_avatars(repo.string(), authors, 150, 50);
  // Three of the five authors get nothing and are absent from the map, not present with an empty
  // path. The keys are the asked e-mails in lower case.
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.contains("someone@else.com"));
  EXPECT_EQ(found["someone@else.com"], found["ann@example.com"]);
  EXPECT_EQ(read_text(found["ann@example.com"]), "picture-one");
  EXPECT_EQ(found["ann@example.com"].parent_path(), dir / "data" / "cache" / "git-avatars");

  // The token went to the interface only, never to a picture host.
  const auto seen = github.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/repos/Own/App/commits?per_page=50&page=4");
  EXPECT_EQ(seen[0].authorization, "Bearer secret-token");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].authorization, "") << seen[i].target;

  // The same page again: answered from what is kept, GitHub not asked.
  const auto asked = github.seen().size();
  // Cursor 160 falls on the same page as 150: 160 / 50 is 3 in whole numbers, so page 4 again.
  auto again = repos->resolve_git_avatars(repo.string(), authors, 160, 50);
  EXPECT_EQ(again, found);
  EXPECT_EQ(github.seen().size(), asked);

  // A failed page is asked again next time.
  auto other = repos->resolve_git_avatars(repo.string(), authors, 0, 0);  // page 1 of 1: 404
  EXPECT_EQ(other.size(), 2u);  // what is kept still answers
  const auto before_retry = github.seen().size();
  (void)repos->resolve_git_avatars(repo.string(), authors, 0, 0);
  // Exactly one more request: the page itself. The pictures are already on disk and are not
  // fetched again.
  EXPECT_EQ(github.seen().size(), before_retry + 1);

  // A remote elsewhere: nothing asked.
  git({"remote", "set-url", "origin", "https://gitlab.com/Own/App.git"});
  const auto before_elsewhere = github.seen().size();
  // Empty although both pictures are still kept from the earlier calls: the remote decides before
  // anything kept is used.
  EXPECT_TRUE(repos->resolve_git_avatars(repo.string(), authors, 0, 10).empty());
  EXPECT_EQ(github.seen().size(), before_elsewhere);
}

TEST(GitAvatars, NoTokenOverPlainHttpToAnotherMachine) {
  tavik::testing::TempDir dir;
  tavik::testing::ScopedEnv token("GITHUB_TOKEN", "secret-token");
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(platform::run_program("git", {"init", "-q"}, repo));
  ASSERT_TRUE(platform::run_program("git", {"remote", "add", "origin", "https://github.com/o/r"}, repo));
  auto repos = GitHistory::create(dir / "data", "device");
  // Plain http off this machine is never spoken to; the answer is empty.
  repos->set_github_api_base("http://192.0.2.1:9");
  EXPECT_TRUE(repos->resolve_git_avatars(repo.string(), {{"a", "a@b"}}, 0, 10).empty());
}

}  // namespace
}  // namespace tavik::engine
