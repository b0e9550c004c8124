// What the engine's children inherit. Every road that starts a program (an
// agent's harness child, the person's and agents' commands in the foreground
// and the background, terminals, source control's programs, the platform's
// and the update's helpers, the login shell's capture, an executable's
// version probe, a preview scan's lsof or ps) is started while this process holds a listening socket and
// a file, neither marked close-on-exec: the child holds only its standard
// streams and what it opened itself. Then a real engine killed with SIGKILL
// while a background command runs: its ports are refused at once rather
// than held by the orphan.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"
#include "engine/source_control/process_runner.hpp"
#include "engine/terminals/terminals.hpp"
#include "harness/executable.hpp"
#include "harness/process/registry.hpp"
#include "harness/shell_env.hpp"
#include "json/json.hpp"
#include "platform/subprocess.hpp"
#include "preview/discovery.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "update/tied_child.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MethodFixture;

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A shell script that writes the descriptors it was started with, as
// `ls -l` lines ("... N -> target"), to `out`. It lists them from a
// subshell, so that nothing the listing itself opens is among them. The
// script names `out` itself, not the environment: the engine runs in this
// process and reads its environment whenever it starts a child.
void write_probe(const fs::path& path, const fs::path& out) {
  const std::string to = "'" + out.string() + "'";
  std::ofstream(path) << "#!/bin/sh\n"
                         "( ls -l /proc/$$/fd > " << to << ".tmp 2>&1 )\n"
                         "mv " << to << ".tmp " << to << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The descriptors a listing names, by number, with their targets.
std::map<int, std::string> listed(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return fds;
}

// The descriptors past the standard streams that are not the child's own:
// the script its shell reads, and the shell's own copies of its streams.
std::vector<std::string> inherited(const std::map<int, std::string>& fds, const fs::path& probe) {
  std::set<std::string> streams;
  for (int fd = 0; fd < 3; ++fd)
    if (auto it = fds.find(fd); it != fds.end()) streams.insert(it->second);
  std::vector<std::string> out;
  for (const auto& [fd, target] : fds)
    if (fd > 2 && target != probe.string() && !streams.contains(target))
      out.push_back(std::to_string(fd) + " -> " + target);
  return out;
}

struct Road {
  std::string name;
  // Starts the probe at its path through the road.
  std::function<void(const fs::path&)> start;
};

class ChildDescriptors : public ::testing::Test {
 protected:
  ChildDescriptors() {
    folder_ = fs::canonical(tmp_.path());
    // What a library opens without close-on-exec: a listener like the
    // engine's own, and a file.
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    file_ = base::UniqueFd(::open((folder_ / "held.txt").c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_GE(file_.get(), 0);
    EXPECT_EQ(::fcntl(listener_.get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  tavik::testing::TempDir tmp_;
  fs::path folder_;
  base::UniqueFd listener_;
  base::UniqueFd file_;
};

TEST_F(ChildDescriptors, EveryRoadHandsItsChildOnlyItsStandardStreams) {
  MethodFixture engine;
  boost::asio::io_context io;
  const std::string cwd = json_text(folder_.string());
  const std::vector<Road> roads = {
      {"a harness child",
       [&](const fs::path& probe) {
         harness::process::Command cmd(probe);
         cmd.stdout_mode = harness::process::Stdio::Pipe;
         cmd.process_group = 0;
         auto child = harness::process::registry::spawn(io.get_executor(), cmd);
         ASSERT_TRUE(child) << child.error().message();
         ASSERT_TRUE(tavik::testing::eventually([&] {
           auto done = child->try_wait();
           return done && *done;
         }));
       }},
      {"a command run to its end",
       [&](const fs::path& probe) {
         const std::string ran = engine.call("RunCommand", R"({"command":)" + json_text(probe.string()) +
                                                               R"(,"cwd":)" + cwd + "}");
         EXPECT_TRUE(ran.find(R"("exitCode":0)") != std::string::npos) << ran;
       }},
      {"a background command",
       [&](const fs::path& probe) {
         const std::string started =
             engine.call("RunCommand", R"({"command":)" + json_text(probe.string()) + R"(,"cwd":)" + cwd +
                                           R"(,"background":true})");
         EXPECT_TRUE(started.find(R"("id":"cmd-)") != std::string::npos) << started;
       }},
      {"a terminal's shell",
       [&](const fs::path& probe) {
         auto& terminals = *engine.services().terminals;
         auto opened = engine.runtime().block_on([&]() -> Task<EngineResult<TerminalInfo>> {
           co_return terminals.open(folder_, 80, 24, TerminalLaunch{.shell = probe.string()});
         }());
         EXPECT_TRUE(opened) << opened.error().display();
       }},
      {"a source-control program",
       [&](const fs::path& probe) {
         auto ran = system_process_runner()->run({.program = probe.string(), .cwd = folder_});
         EXPECT_TRUE(ran && ran->success);
       }},
      {"a program the platform runs",
       [&](const fs::path& probe) {
         auto ran = platform::run_program(probe.string(), {});
         EXPECT_TRUE(ran && ran->status.success());
       }},
      {"an update's tied child",
       [&](const fs::path& probe) {
         auto child = update::TiedChild::start(probe.string(), {}, {});
         ASSERT_TRUE(child) << child.error().display();
         EXPECT_EQ(child->wait(), 0);
       }},
      {"the login shell's capture",
       [&](const fs::path& probe) { harness::shell_env::run_and_capture(probe.string(), {"-c"}, "", 10s); }},
      {"an executable's version probe", [&](const fs::path& probe) { harness::executable::probe_version(probe); }},
      {"a preview scan's program", [&](const fs::path& probe) { (void)preview::command_output(probe.string(), {}, 10s); }},
  };
  for (std::size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(roads[i].name);
    const fs::path probe = folder_ / ("probe-" + std::to_string(i) + ".sh");
    const fs::path out = folder_ / ("fds-" + std::to_string(i) + ".txt");
    write_probe(probe, out);
    roads[i].start(probe);
    ASSERT_TRUE(tavik::testing::eventually([&] { return fs::exists(out); }, 30s)) << "the probe never wrote";
    const std::string listing = *base::read_file(out);
    const auto fds = listed(listing);
    for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(fds.contains(fd)) << fd << "\n" << listing;
    EXPECT_EQ(inherited(fds, probe), std::vector<std::string>{}) << listing;
  }
}

// The table above holds the roads there are; a new one must go through the
// same start. Every posix_spawn of the sources is the shared one, and every
// exec after a fork (or of the engine itself) marks what the process holds
// close-on-exec first.
TEST(ChildDescriptorRoads, EveryStartOfTheSourcesGoesThroughTheSharedOne) {
  const auto calls = [](std::string_view line, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names, [&](std::string_view name) { return line.find(name) != std::string_view::npos; });
  };
  std::vector<std::string> bypassing;
  for (const char* area : {"src", "apps"}) {
    for (const auto& entry : fs::recursive_directory_iterator(tavik::testing::source_dir() / area)) {
      const fs::path& path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
      if (path.parent_path().filename() == "platform" && path.stem() == "spawn") continue;
      std::ifstream in(path);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      const std::string file = fs::relative(path, tavik::testing::source_dir()).string();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto where = [&] { return file + ":" + std::to_string(i + 1); };
        if (calls(lines[i], {"::posix_spawn(", "::posix_spawnp("})) bypassing.push_back(where() + " posix_spawn");
        if (!calls(lines[i], {"::execv(", "::execve(", "::execvp(", "::execvpe(", "::execl(", "::execle(", "::execlp("}))
          continue;
        bool marked = false;
        for (std::size_t back = i; back > 0 && back + 4 > i && !marked; --back)
          marked = lines[back - 1].find("close_inherited_at_exec()") != std::string::npos;
        if (!marked) bypassing.push_back(where() + " exec");
      }
    }
  }
  EXPECT_EQ(bypassing, std::vector<std::string>{});
}

// The socket inodes among a process's descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

struct Listening {
  bool v6 = false;
  std::uint16_t port = 0;
};

// The TCP ports a process listens on, from the kernel's socket tables.
std::vector<Listening> listening_ports(pid_t pid) {
  const std::set<std::string> mine = socket_inodes(pid);
  std::vector<Listening> out;
  for (const bool v6 : {false, true}) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + (v6 ? "tcp6" : "tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !mine.contains(inode)) continue;  // 0A: listening
      const auto colon = local.rfind(':');
      out.push_back({v6, static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
  }
  return out;
}

// How a connection to the loopback port ends: "refused", "accepted", or
// the error's text.
std::string connect_to(const Listening& at) {
  base::UniqueFd fd(::socket(at.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc;
  if (at.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(at.port);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(at.port);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) return "accepted";
  return errno == ECONNREFUSED ? "refused" : std::strerror(errno);
}

// The descriptors of a process past its standard streams that lack
// close-on-exec, each with its target.
std::vector<std::string> kept_across_exec(pid_t pid) {
  std::vector<std::string> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fdinfo", ec)) {
    const std::string fd = entry.path().filename().string();
    if (std::stoi(fd) < 3) continue;
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if (!(flags & O_CLOEXEC)) out.push_back(fd + " -> " + fs::read_symlink(proc + "/fd/" + fd, ec).string());
    }
  }
  return out;
}

class KilledEngineChildren : public tavik::testing::EngineProcessTest {};

TEST_F(KilledEngineChildren, AnOrphanedBackgroundCommandHoldsNoneOfTheEnginesPorts) {
  start({"headless"});
  const fs::path folder = fs::canonical(tmp_.path());
  const fs::path pid_file = folder / "orphan.pid";
  std::vector<Listening> ports;
  std::optional<pid_t> orphan;
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string started = co_await tavik::testing::rpc_call(
        client, "RunCommand",
        R"({"command":"echo $$ > orphan.pid.tmp && mv orphan.pid.tmp orphan.pid && exec sleep 120","cwd":)" +
            json_text(folder.string()) + R"(,"background":true})");
    EXPECT_TRUE(started.find(R"("id":"cmd-)") != std::string::npos) << started;
    if (!tavik::testing::eventually([&] { return fs::exists(pid_file); }, 30s)) co_return;
    orphan = std::stoi(*base::read_file(pid_file));
    const std::string exe = "/proc/" + std::to_string(*orphan) + "/exe";
    EXPECT_TRUE(tavik::testing::eventually([&] { return fs::read_symlink(exe).filename() == "sleep"; }, 30s));
    ports = listening_ports(engine_->pid());
    EXPECT_TRUE(std::ranges::any_of(ports, [&](const Listening& l) { return l.port == port_; }))
        << "the engine's own RPC port is among those found";
    EXPECT_EQ(socket_inodes(*orphan), std::set<std::string>{});
    // Nor would a start that bypassed the spawn roads leak what the engine
    // holds: its listeners, this connection, its stores.
    EXPECT_EQ(kept_across_exec(engine_->pid()), std::vector<std::string>{});
  });
  ASSERT_TRUE(orphan) << "the background command never started";
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{*orphan};

  engine_->signal(SIGKILL);
  ASSERT_TRUE(engine_->wait_exit(30s));
  ASSERT_EQ(::kill(*orphan, 0), 0) << "the background command outlived the engine";
  // The orphan holds no socket of the engine's once it is gone. Only the
  // test's own RPC port is dialled: the engine's other listeners sit on
  // fixed ports that an engine of another test may take as soon as this
  // one is gone.
  EXPECT_EQ(socket_inodes(*orphan), std::set<std::string>{});
  for (const Listening& at : ports) {
    if (at.port != port_) continue;
    EXPECT_EQ(connect_to(at), "refused") << (at.v6 ? "[::1]:" : "127.0.0.1:") << at.port;
  }
}

}  // namespace
}  // namespace tavik::engine
