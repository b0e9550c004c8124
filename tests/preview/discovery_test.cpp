/*
 * Tests how servers started by a chat are found: which processes carry an accepted origin in their
 * environment or descend from one that does, which sockets they listen on, and whether a
 * connection to an address would reach a given process. Ownership and origin walks run on an
 * invented process table, parsers on fixed text, and the rest on real forked children seen through
 * the kernel's tables or through lsof and ps. `DiscoveryMemory` is carried from scan to scan, so
 * several tests scan twice and check what was remembered. Children report over pipes, and they are
 * killed and reaped before the assertions where a failure would leave them running.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "preview/discovery.hpp"
#include "preview/siphash.hpp"
#include "support/eventually.hpp"

namespace tavik::preview {
namespace {

using namespace std::string_literals;

// A process table of our own making: who runs, who is the person's, and
// what each environment holds.
struct FakeMachine {
  ProcessTable table;
  std::set<std::uint32_t> mine;
  std::map<std::uint32_t, std::string> env;
  // Counts attempts per pid, failed ones included, so tests can tell a remembered answer from a
  // repeated read.
  std::map<std::uint32_t, int> env_reads;
  std::uint32_t self = 2;

  // Adding a pid again gives it a new start time and parent, as if the number had been reused. An
  // environment or a place among the person's processes given earlier stays unless it is replaced.
  void add(std::uint32_t pid, std::uint32_t ppid, std::optional<std::string> environment = std::nullopt,
           bool person = true, std::uint64_t started = 1000) {
    table[pid] = Process{started, ppid};
    if (person) mine.insert(pid);
    if (environment) env[pid] = *environment;
  }
  // The callbacks point back into this object: it must outlive the source, and processes added
  // later are seen by a source made before. `self` alone is copied.
  ProcessSource source() {
    return ProcessSource{
        .table = [this] { return std::optional(table); },
        .user_pids = [this] { return std::vector<std::uint32_t>(mine.begin(), mine.end()); },
        .environment = [this](std::uint32_t pid) -> std::optional<std::string> {
          ++env_reads[pid];
          auto it = env.find(pid);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .self = self,
    };
  }
};

const auto accept_c1 = [](std::string_view origin) { return origin == "chat:c1"; };

TEST(Discovery, OwnershipFollowsSeedsDownTheirChildrenOnly) {
  FakeMachine m;
  // The `s` suffix keeps the NULs inside the literals; as plain C strings these environments would
  // end at their first entry.
  m.add(1, 0, ""s);
  m.add(2, 1, ""s);                              // the engine
  m.add(10, 2, "A=1\0TAVIK_ORIGIN=chat:c1\0"s);  // an agent: a seed
  m.add(11, 10, "A=1\0"s);                       // its child
  m.add(12, 11, "A=1\0"s);                       // and grandchild
  m.add(13, 12, std::nullopt, /*person=*/false); // another user's, below a seed
  m.add(20, 2, "A=1\0"s);                        // started by the engine without an origin
  m.add(21, 20, "A=1\0"s);
  m.add(30, 1, "TAVIK_ORIGIN=chat:c1\0"s, /*person=*/false);  // another user's with an accepted origin
  m.add(40, 1, "TAVIK_ORIGIN=chat:other\0"s);                 // rejected origin
  m.add(50, 1, "MY_TAVIK_ORIGIN=chat:c1\0"s);                 // a name that only ends in it
  DiscoveryMemory memory;
  auto source = m.source();
  auto owned_now = owned(memory, accept_c1, source);
  ASSERT_TRUE(owned_now);
  // Pid 13 belongs to another user but is reached by its parents 12, 11 and 10, so it counts. Pid
  // 30 has the right text and does not, because only the person's own processes can be seeds. Pids
  // 20 and 21 descend from the engine, which passes nothing on.
  EXPECT_EQ(owned_now->pids, (std::set<std::uint32_t>{10, 11, 12, 13}));

  // A second scan reads no environment again, a rejected origin included;
  // the processes whose environment cannot be read are tried three times.
  auto reads = m.env_reads;
  owned(memory, accept_c1, source);
  owned(memory, accept_c1, source);
  owned(memory, accept_c1, source);
  EXPECT_EQ(m.env_reads[10], reads[10]);
  EXPECT_EQ(m.env_reads[40], 1);
  EXPECT_EQ(m.env_reads[30], 0) << "another user's environment is never read";
  EXPECT_EQ(m.env_reads.count(13), 0u);
  EXPECT_EQ(m.env_reads[2], 0) << "nor the engine's";
}

TEST(Discovery, AReusedPidIsANewProcess) {
  FakeMachine m;
  m.add(1, 0);
  m.add(10, 1, "TAVIK_ORIGIN=chat:c1\0"s);
  DiscoveryMemory memory;
  auto source = m.source();
  EXPECT_EQ(owned(memory, accept_c1, source)->pids, std::set<std::uint32_t>{10});
  // Pid 10 ends and comes back as another program, started later.
  m.add(10, 1, "HOME=/\0"s, true, 5000);
  EXPECT_TRUE(owned(memory, accept_c1, source)->pids.empty());
  EXPECT_EQ(m.env_reads[10], 2);
  // Memory is keyed by pid and start time. The entry {10, 1000} goes with the process that ended,
  // so the memory does not grow with every process that was ever seen.
  EXPECT_EQ(memory.origins.size(), 1u);
  EXPECT_EQ(memory.origins.begin()->first, (ProcessKey{10, 5000}));
}

TEST(Discovery, AWalkReachesASeedAtMostSixtyFourGenerationsUp) {
  for (std::uint32_t depth : {64u, 65u}) {
    // The deepest process has the lowest pid, so it is walked first, while
    // nothing on its chain is classified yet.
    FakeMachine m;
    m.add(1, 0);
    const std::uint32_t seed = 200 + depth;
    m.add(seed, 1, "TAVIK_ORIGIN=chat:c1\0"s);
    // Each process is the child of the next higher pid. At depth 64 the seed is pid 264, exactly
    // 64 steps above pid 200; at depth 65 it is pid 265, one step too far.
    for (std::uint32_t pid = 200; pid < seed; ++pid) m.add(pid, pid + 1, "A=1\0"s);
    DiscoveryMemory memory;
    auto source = m.source();
    auto got = owned(memory, accept_c1, source);
    EXPECT_EQ(got->pids.contains(200), depth == 64) << depth;
    EXPECT_TRUE(got->pids.contains(seed));
  }
}

TEST(Discovery, OriginWalkStopsAtTheFirstOriginAndCarriesTheSignInMarker) {
  FakeMachine m;
  m.add(1, 0);
  m.add(10, 1, "TAVIK_LOGIN_URL_FILE=/tmp/x\0TAVIK_ORIGIN=chat:c1\0"s);
  m.add(11, 10, "TAVIK_ORIGIN=\0"s);     // empty origin
  m.add(12, 1, "TAVIK_LOGIN_URL_FILE=/x\0"s);
  m.add(13, 12, "TAVIK_ORIGIN=chat:c1\0"s);  // marker above the origin does not reach it
  m.add(14, 13, "A=1\0"s);
  std::vector<Listener> ls(4);
  ls[0].pid = 10;
  ls[1].pid = 11;
  ls[2].pid = 14;
  ls[3].pid = 99;  // not in the table
  DiscoveryMemory memory;
  // Each walk goes from the listener's process up through its parents. Pid 11 stops at its own
  // empty entry and does not take the origin of pid 10; pid 14 finds its origin at 13 and so does
  // not see the marker at 12.
  annotate_origins(memory, ls, m.table, m.source());
  EXPECT_TRUE(ls[0].has_origin && ls[0].sign_in);
  EXPECT_EQ(ls[0].origin, "chat:c1");
  EXPECT_TRUE(ls[1].has_origin);
  EXPECT_FALSE(ls[1].origin) << "an empty origin is absent, but counts";
  EXPECT_TRUE(ls[2].has_origin);
  EXPECT_FALSE(ls[2].sign_in);
  EXPECT_FALSE(ls[3].has_origin);

  // With an empty table no process is left, so the memory is emptied, and the flags set by the
  // call above are cleared rather than kept.
  annotate_origins(memory, ls, {}, m.source());
  EXPECT_TRUE(memory.origins.empty());
  for (const auto& l : ls) EXPECT_FALSE(l.has_origin);
}

TEST(Discovery, SignatureIsOrderFreeAndOfTheCountForNoPids) {
  Owned none;
  SipHasher13 zero;
  // With no pids, the signature is the hash of the number zero alone.
  zero.write_u64(0);
  EXPECT_EQ(none.signature(), zero.finish());
  Owned a{{{5, {1000, 1}}, {7, {2000, 1}}}, {5, 7}};
  Owned b{{{7, {2000, 1}}, {5, {1000, 1}}}, {7, 5}};
  EXPECT_EQ(a.signature(), b.signature());
  // Only the start time of pid 7 differs, so a reused pid changes the signature even though the
  // set of pids is the same.
  Owned c{{{5, {1000, 1}}, {7, {3000, 1}}}, {5, 7}};
  EXPECT_NE(a.signature(), c.signature());
}

TEST(Discovery, KernelTcpTablesAndTheAddressesTheyReach) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      "   2: 0A01A8C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1\n"
      "   3: 0100007F:1F91 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 444 1\n";
  auto t = parse_tcp_table(v4, false);
  ASSERT_EQ(t.size(), 3u) << "an established connection is no listener";
  EXPECT_EQ(t[111].first->text(), "127.0.0.1:8080");
  // A wildcard has no address to give, but its port is still returned beside the empty value.
  EXPECT_FALSE(t[222].first) << "0.0.0.0 is every address";
  EXPECT_EQ(t[222].second, 3000);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1435 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1\n"
      "   1: 0000000000000000FFFF00000100007F:1436 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 666 1\n";
  auto t6 = parse_tcp_table(v6, true);
  EXPECT_EQ(t6[555].first->text(), "[::1]:5173");

  auto texts = [](const std::vector<SocketAddress>& as) {
    std::vector<std::string> out;
    for (auto& a : as) out.push_back(a.text());
    return out;
  };
  // A wildcard listener is offered under both loopback addresses, a loopback listener under its
  // own, and one bound to a network address under none.
  EXPECT_EQ(texts(reachable_addresses(std::nullopt, 3000)), (std::vector<std::string>{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(texts(reachable_addresses(SocketAddress::ipv4({127, 0, 0, 2}, 80), 80)),
            std::vector<std::string>{"127.0.0.2:80"});
  EXPECT_TRUE(reachable_addresses(SocketAddress::ipv4({192, 168, 1, 10}, 80), 80).empty());
  EXPECT_TRUE(reachable_addresses(t6[666].first, 5174).empty()) << "IPv4-mapped loopback is left out";
}

TEST(Discovery, CommandTokensSplitArgumentsAtWhiteSpace) {
  // The system separates arguments with NULs, but white space inside an argument splits it too, so
  // `two  words` gives two tokens and no empty one between them.
  EXPECT_EQ(command_tokens("node\0server.js\0--title\0two  words\0"s),
            (std::vector<std::string>{"node", "server.js", "--title", "two", "words"}));
  // A byte that is not valid UTF-8 becomes the replacement character, whose encoding is EF BF BD.
  EXPECT_EQ(command_tokens("a\xff\0b\0"s), (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
  // The first entry wins when the name occurs twice. The name must match from the start of an
  // entry up to its `=`, and for the sign-in marker an empty value is enough.
  EXPECT_EQ(origin_of("X=1\0TAVIK_ORIGIN=terminal:t1\0TAVIK_ORIGIN=chat:c2\0"s), "terminal:t1");
  EXPECT_FALSE(origin_of("XTAVIK_ORIGIN=chat:c1\0"s));
  EXPECT_TRUE(has_sign_in_marker("TAVIK_LOGIN_URL_FILE=\0"s));
  EXPECT_FALSE(has_sign_in_marker("TAVIK_LOGIN_URL_FILES=1\0"s));
}

// Whether `pid` comes to run /bin/sleep, within a bound only a fault
// reaches: the kernel sets a new program's arguments and environment just
// after the exec that tells the test.
bool comes_to_run_sleep(std::uint32_t pid) {
  return tavik::testing::eventually([pid] {
    auto command = process_command(pid);
    return command && !command->empty() && command->front() == "/bin/sleep";
  });
}

// A child of this process listening on a TCP socket (any address or
// 127.0.0.1) and running /bin/sleep with `origin` as its whole environment;
// ready once the exec is done. Killed with the object.
class ListeningChild {
 public:
  ListeningChild(const std::string& origin, bool any_address) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    // Built before the fork, because the child of a process with threads should not allocate
    // memory: another thread may have held the allocator's lock.
    const std::string env_entry = "TAVIK_ORIGIN=" + origin;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Port 0 in the zeroed address lets the system choose, so the child asks for the number and
      // sends it to the parent.
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
      if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 1) != 0) _exit(1);
      socklen_t len = sizeof at;
      getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
      const std::uint16_t port = ntohs(at.sin_port);
      const char* args[] = {"/bin/sleep", "30", nullptr};
      const char* env[] = {env_entry.c_str(), nullptr};
      // Only the socket and the pipe go along (the test runner may hold
      // other descriptors), as 3 and 4; the pipe closes at the exec, which
      // tells the test that the program with the origin runs.
      const int keep_socket = fcntl(s, F_DUPFD, 100);
      // The copies are made at 100 and above first. If the pipe happened to be descriptor 3
      // already, moving the socket there directly would close it.
      const int keep_ready = fcntl(ready[1], F_DUPFD, 101);
      dup2(keep_socket, 3);
      dup2(keep_ready, 4);
      // This also closes the high copies. One left open would carry the pipe's write end through
      // the exec, and the parent would not see the end it waits for.
      close_range(5, ~0U, 0);
      // `dup2` clears the close-on-exec flag, so it has to be set on the new number.
      fcntl(4, F_SETFD, FD_CLOEXEC);
      if (write(4, &port, sizeof port) != sizeof port) _exit(1);
      execve("/bin/sleep", const_cast<char* const*>(args), const_cast<char* const*>(env));
      _exit(1);
    }
    // The parent's own write end must go before it reads, since a pipe reports its end only when
    // no writer is left.
    close(ready[1]);
    const bool told = read(ready[0], &port_, sizeof port_) == static_cast<ssize_t>(sizeof port_);
    char end;
    (void)read(ready[0], &end, 1);  // the end of the pipe: the exec happened
    close(ready[0]);
    if (!told) throw std::runtime_error("the child did not listen");
    if (!comes_to_run_sleep(pid())) throw std::runtime_error("the child did not run its program");
  }
  ~ListeningChild() { stop(); }
  void stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop. It also keeps
    // -1 away from `kill`, where it would mean every process this one may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child, so that its pid does not linger in the process table as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A child of this process that carries an origin and listens on a
// wildcard socket, found through the real /proc.
TEST(Discovery, FindsTheLoopbackListenerOfAnOwnedChild) {
  // A chat of this run alone: other processes of this user may carry
  // origins too.
  const std::string origin_text = "chat:discovery-" + std::to_string(getpid());
  const auto accept_mine = [&](std::string_view origin) { return origin == origin_text; };
  ListeningChild child(origin_text, true);
  const std::uint16_t port = child.port();
  std::optional<std::vector<Listener>> found;
  DiscoveryMemory memory;
  auto own = owned(memory, accept_mine);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->pids.contains(child.pid()));
  found = owned_listeners(memory, *own);
  // Kept now because `pid()` no longer gives the child's number after `stop()`. The listing above
  // had to be taken while the child still ran.
  const auto pid = child.pid();
  child.stop();
  ASSERT_TRUE(found);
  // One wildcard socket gives two entries, one per loopback address, both with the same pid and
  // port.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].addr.text(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*found)[1].addr.text(), "[::1]:" + std::to_string(port));
  EXPECT_EQ((*found)[0].pid, pid);
  EXPECT_EQ((*found)[0].origin, origin_text);
  EXPECT_EQ((*found)[0].command, (std::vector<std::string>{"/bin/sleep", "30"}));
  // The child was forked without changing folder, so its working folder is that of this process.
  EXPECT_EQ((*found)[0].cwd, std::filesystem::canonical(std::filesystem::current_path()));
  EXPECT_FALSE(same_process(pid, (*found)[0].started_at));
}

// Where a listening socket of the owner check's cases is bound.
enum class Bound { v4_loopback, v4_second_loopback, v4_any, v6_loopback, v6_any };

// A listening TCP socket at `port` (0: the system picks), or -1. Only calls
// a forked child may make.
int listen_at(Bound where, std::uint16_t port, bool reuse_port) {
  const bool v6 = where == Bound::v6_loopback || where == Bound::v6_any;
  int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1, zero = 0;
  // Must be set before the bind, and on every socket that is to share the port, the first one
  // included.
  if (reuse_port) setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int bound;
  if (v6) {
    // The wildcard socket is opened to IPv4 connections as well, whatever the system's default is;
    // the loopback one is kept to IPv6.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, where == Bound::v6_any ? &zero : &one, sizeof one);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    at.sin6_addr = where == Bound::v6_any ? in6addr_any : in6addr_loopback;
    bound = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(where == Bound::v4_any               ? INADDR_ANY
                               : where == Bound::v4_second_loopback ? 0x7f000002
                                                                    : INADDR_LOOPBACK);
    bound = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (bound != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::uint16_t port_of(int s) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
  // The family the kernel filled in decides which structure the port is read from, so one function
  // serves both kinds of socket.
  return at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
}

// Another process of this user holding one listening socket of its own
// (or none) and nothing else of this one's; killed with the object.
class OtherListener {
 public:
  OtherListener(std::optional<Bound> where, std::uint16_t port, bool reuse_port) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int s = where ? listen_at(*where, port, reuse_port) : -1;
      // Port 0 tells the parent that the child runs but does not listen, either because it was
      // asked for no socket or because the bind failed.
      std::uint16_t got = s >= 0 ? port_of(s) : 0;
      // Above what the two are moved to, whatever this process held there.
      const int keep_socket = s >= 0 ? fcntl(s, F_DUPFD, 200) : -1;
      const int keep_ready = fcntl(ready[1], F_DUPFD, 200);
      if (keep_socket >= 0) dup2(keep_socket, 100);
      dup2(keep_ready, 101);
      // What stays is 0 to 2, the socket at 100 and the pipe at 101. The fork also copied the
      // listening sockets the test had opened before; left open here, this process would hold them
      // too and the question of whose they are would have no clear answer.
      close_range(3, 99, 0);
      close_range(102, ~0U, 0);
      if (write(101, &got, sizeof got) != sizeof got) _exit(1);
      close(101);
      // Keeps the socket open without accepting anything until the destructor kills the process.
      for (;;) pause();
    }
    close(ready[1]);
    const bool told = read(ready[0], &port_, sizeof port_) == static_cast<ssize_t>(sizeof port_);
    close(ready[0]);
    if (!told) throw std::runtime_error("the other process did not start");
  }
  ~OtherListener() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint16_t port() const { return port_; }  // 0: it does not listen

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Some machines have no IPv6 loopback; the cases that need it are left out there instead of
// failing.
bool can_listen_on_ipv6_loopback() {
  const int s = listen_at(Bound::v6_loopback, 0, false);
  if (s < 0) return false;
  close(s);
  return true;
}

// Whose listener a connection to a port reaches: the process asked about
// must hold every socket the connection may land on, with the address
// itself preferred over a wildcard, in the family it is asked in.
TEST(Discovery, TheListenerAtAnAddressBelongsToTheProcessThatHoldsIt) {
  enum Who { self, other };
  struct Socket {
    Who who;
    Bound where;
  };
  struct Ask {
    Who who;
    bool v6;
    bool holds;
  };
  struct Case {
    const char* name;
    std::vector<Socket> sockets;  // bound in order, the first at a port the system picks
    std::vector<Ask> asks;
  };
  const std::vector<Case> cases = {
      {"our IPv4 loopback listener",
       {{self, Bound::v4_loopback}},
       {{self, false, true}, {self, true, false}, {other, false, false}}},
      {"another process's IPv4 loopback listener", {{other, Bound::v4_loopback}}, {{self, false, false}, {other, false, true}}},
      {"our IPv6 loopback listener", {{self, Bound::v6_loopback}}, {{self, true, true}, {self, false, false}, {other, true, false}}},
      {"an IPv4 wildcard reaches IPv4 alone", {{self, Bound::v4_any}}, {{self, false, true}, {self, true, false}}},
      {"an IPv6 wildcard reaches both families",
       {{self, Bound::v6_any}},
       {{self, false, true}, {self, true, true}, {other, false, false}}},
      {"the address itself comes before a wildcard",
       {{self, Bound::v4_loopback}, {other, Bound::v4_any}},
       {{self, false, true}, {other, false, false}}},
      {"another process's address comes before our wildcard",
       {{other, Bound::v4_loopback}, {self, Bound::v4_any}},
       {{self, false, false}, {other, false, true}}},
      {"a wildcard shared with another process", {{self, Bound::v4_any}, {other, Bound::v4_any}}, {{self, false, false}, {other, false, false}}},
      {"another process's IPv6 wildcard beside our IPv4 one",
       {{self, Bound::v4_any}, {other, Bound::v6_any}},
       {{self, false, false}, {self, true, false}, {other, true, true}}},
      {"a listener on another loopback address", {{self, Bound::v4_second_loopback}}, {{self, false, false}}},
      {"nothing listening", {}, {{self, false, false}, {self, true, false}, {other, false, false}}},
  };
  const bool ipv6 = can_listen_on_ipv6_loopback();
  std::array<std::uint8_t, 16> v6_one{};
  v6_one[15] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needs_v6 = std::any_of(c.sockets.begin(), c.sockets.end(), [](const Socket& s) {
      return s.where == Bound::v6_loopback || s.where == Bound::v6_any;
    });
    if (needs_v6 && !ipv6) continue;
    // With more than one socket on the port each allows the others.
    const bool shared = c.sockets.size() > 1;
    // Zero lets the system choose for the first socket; each later one in the case is then bound
    // to the port that came out.
    std::uint16_t port = 0;
    if (c.sockets.empty()) {
      // A case without sockets still needs a port to ask about, so one is opened to learn a free
      // number and closed again at once.
      const int probe = listen_at(Bound::v4_loopback, 0, false);
      ASSERT_GE(probe, 0);
      port = port_of(probe);
      close(probe);
    }
    std::vector<int> ours;
    std::optional<OtherListener> theirs;
    for (const auto& s : c.sockets) {
      if (s.who == self) {
        const int fd = listen_at(s.where, port, shared);
        ASSERT_GE(fd, 0) << "could not listen";
        ours.push_back(fd);
        port = port_of(fd);
      } else {
        // The object holds a single socket, and a second `emplace` would kill the first process,
        // so a case may name `other` for one socket at most.
        theirs.emplace(s.where, port, shared);
        ASSERT_NE(theirs->port(), 0) << "the other process could not listen";
        port = theirs->port();
      }
    }
    // A process without a socket, so that asks about `other` have a living pid even when it
    // listens nowhere.
    if (!theirs) theirs.emplace(std::nullopt, 0, false);
    const auto netlink = listening_table(port, TcpTable::netlink);
    const auto proc = listening_table(port, TcpTable::proc);
    ASSERT_TRUE(netlink);
    ASSERT_TRUE(proc);
    EXPECT_EQ(*netlink, *proc) << "both sources list the same sockets";
    EXPECT_EQ(netlink->size(), c.sockets.size());
    for (const auto& a : c.asks) {
      const auto at = a.v6 ? SocketAddress::ipv6(v6_one, port) : SocketAddress::ipv4({127, 0, 0, 1}, port);
      const auto pid = a.who == self ? static_cast<std::uint32_t>(getpid()) : theirs->pid();
      SCOPED_TRACE((a.who == self ? "ours at " : "theirs at ") + at.text());
      EXPECT_EQ(listens_at(pid, at, TcpTable::netlink), a.holds);
      EXPECT_EQ(listens_at(pid, at, TcpTable::proc), a.holds);
    }
    // Closed before the next case, whose expectations count on our process holding only the
    // sockets it names.
    for (int fd : ours) close(fd);
  }
}

// A child seen between fork and exec still shows this process's
// environment; once it runs the program that carries the origin, a later
// scan with the same memory owns it.
TEST(Discovery, AChildThatTakesItsOriginAtExecIsOwnedOnTheNextScan) {
  const std::string origin_text = "chat:exec-" + std::to_string(getpid());
  const auto accept_mine = [&](std::string_view origin) { return origin == origin_text; };
  // The pipe holds the child between fork and exec: it waits in its read until the test has done
  // the first scan and sends a byte.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string origin = "TAVIK_ORIGIN=" + origin_text;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With its own copy of the write end closed, the child reads an end of file and exits if the
    // test goes away without sending the byte.
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    const char* args[] = {"/bin/sleep", "30", nullptr};
    const char* env[] = {origin.c_str(), nullptr};
    close_range(3, ~0U, 0);
    execve("/bin/sleep", const_cast<char* const*>(args), const_cast<char* const*>(env));
    _exit(1);
  }
  close(go[0]);
  const auto pid = static_cast<std::uint32_t>(child);
  DiscoveryMemory memory;
  // At this point the child's environment is a copy of this process's, which does not hold the
  // origin made up for this test.
  auto before = owned(memory, accept_mine);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->pids.contains(pid));

  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  EXPECT_TRUE(comes_to_run_sleep(pid));
  // An exec keeps both the pid and the start time, so the child has the same `ProcessKey` as in
  // the first scan. What was learnt then must not be taken as final, or the origin would go
  // unnoticed.
  auto after = owned(memory, accept_mine);
  // Ended before the assertions, so that a failing one does not leave the child behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->pids.contains(pid));
}

}  // namespace
}  // namespace tavik::preview

namespace tavik::preview {
namespace {

// Another user's process keeps its environment to itself, even from a
// process that could read it.
TEST(Discovery, EnvironmentsOfOtherUsersAreNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up the root user the process may no longer
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const char* args[] = {"/bin/sleep", "30", nullptr};
    const char* env[] = {"TAVIK_ORIGIN=chat:theirs", nullptr};
    execve("/bin/sleep", const_cast<char* const*>(args), const_cast<char* const*>(env));
    _exit(1);
  }
  // Until the exec the child still runs as this user.
  bool theirs = false;
  // Waits at most 5 seconds, 500 rounds of 10 ms, for the entry in /proc to pass to the other
  // user.
  for (int i = 0; i < 500 && !theirs; ++i) {
    struct stat st {};
    theirs = ::stat(("/proc/" + std::to_string(child)).c_str(), &st) == 0 && st.st_uid == 65534;
    if (!theirs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(theirs);
  // The test runs as root, which could read the file, so the refusal has to come from comparing
  // users. Reading our own environment right after shows that the call works at all.
  EXPECT_FALSE(process_environment(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(process_environment(static_cast<std::uint32_t>(getpid())));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tavik::preview

namespace tavik::preview {
namespace {

using namespace std::string_literals;

TEST(LsofFallback, ListingsAsLsofAndPsPrintThem) {
  // A `p` field sets the pid for the names that follow, and other fields such as `f7` are passed
  // over. A pid that is no number resets it to 0, so `lost` is not put down to process 43; a name
  // before the first pid gets 0 as well.
  const auto pairs = parse_lsof("n127.0.0.1:1\0\np42\0\nn*:3000\0\nf7\0n[::1]:5173\0\np+43\0\nn/home/me\0\npx\0\nnlost\0"s);
  using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(pairs, (Pairs{{0, "127.0.0.1:1"}, {42, "*:3000"}, {42, "[::1]:5173"}, {43, "/home/me"}, {0, "lost"}}));

  auto texts = [](std::string_view name) {
    std::vector<std::string> out;
    for (auto& a : lsof_addresses(name)) out.push_back(a.text());
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts("*:3000"), (Texts{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(texts("*:+8080"), (Texts{"127.0.0.1:8080", "[::1]:8080"}));
  EXPECT_EQ(texts("127.0.0.2:80"), Texts{"127.0.0.2:80"});
  EXPECT_EQ(texts("[::1]:5173"), Texts{"[::1]:5173"});
  // Left out are ports that are missing or above 65535, addresses beyond the loopback, the
  // IPv4-mapped form and host names, which are not looked up.
  for (std::string_view none : {"*:", "*:+", "*:70000", "192.168.1.10:80", "[::ffff:127.0.0.1]:80", "localhost:80", ""})
    EXPECT_TRUE(texts(none).empty()) << none;

  const auto ps = parse_ps(
      "  100     1 Sat Dec 19 07:28:12 2026 node   server.js --title  two words\r\n"
      "  101   100 Sat Dec 19 07:28:12 2026\n"
      "  x   100 Sat Dec 19 07:28:12 2026 bad pid\n"
      "  102   100 Sat Dec 99 07:28:12 2026 python3 -m http.server\n"
      "+103 +100 Sun Dec 20 07:28:12 2026 sleep 30");
  EXPECT_EQ(ps.commands.at(100), (Texts{"node", "server.js", "--title", "two", "words"}));
  EXPECT_FALSE(ps.processes.contains(101)) << "a line without a command is skipped";
  // Pids 100, 102 and 103 remain: the line without a command and the one with a bad pid are
  // dropped, while a bad date costs only the start time.
  EXPECT_EQ(ps.processes.size(), 3u);
  EXPECT_EQ(ps.processes.at(100).ppid, 1u);
  EXPECT_EQ(ps.processes.at(102).started_at, 0u) << "a start time that does not parse";
  // Both clocks show the same time of day, so the difference is 86400 seconds, and it comes out in
  // milliseconds.
  EXPECT_EQ(ps.processes.at(103).started_at - ps.processes.at(100).started_at, 86400u * 1000) << "a day later";
}

// The tools the fallback asks, by their arguments.
struct FakeTools {
  std::map<std::string, std::string> answers;  // first argument after "-u <uid>" or the ps format
  std::vector<std::vector<std::string>> asked;
  ToolRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      asked.push_back(call);
      // In the lsof listing the fifth argument is the one after `-u <uid>`, here `-iTCP`. The ps
      // call has just two arguments, so its key is the last one, the format.
      const std::string key = args.size() > 4 ? args[4] : args.back();
      auto it = answers.find(key);
      // A question without a prepared answer counts as a tool that failed, which is not the same
      // as an empty answer.
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(LsofFallback, ListenersFromLsofAndPs) {
  FakeTools tools;
  DiscoveryMemory memory;
  FakeMachine m;
  // Nothing listens: neither the folder query nor ps runs.
  tools.answers["-iTCP"] = "";
  auto none = lsof_listeners(memory, m.source(), tools.runner());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(tools.asked.size(), 1u);
  EXPECT_EQ(tools.asked[0], (std::vector<std::string>{tools.asked[0][0], "-nP", "-a", "-u", std::to_string(geteuid()),
                                                      "-iTCP", "-sTCP:LISTEN", "-F0pn"}));

  const std::string here = std::filesystem::canonical(std::filesystem::current_path()).string();
  m.add(1, 0);
  m.add(500, 1, "TAVIK_ORIGIN=chat:c1\0"s);
  // 501 listens on a wildcard and on a network address, 502 and 503 on the loopback. Only the
  // wildcard of 501 is left in the end, as two loopback addresses.
  tools.answers["-iTCP"] = "p501\0\nn*:3000\0\nn192.168.1.2:4000\0\np502\0\nn127.0.0.1:5000\0\np503\0\nn127.0.0.1:6000\0"s;
  tools.answers["-d"] = "p501\0\nn"s + here + "\0\np502\0\nn/no/such/folder\0"s;
  tools.answers["pid=,ppid=,lstart=,command="] =
      "  500     1 Sat Dec 19 07:28:10 2026 agent\n  501   500 Sat Dec 19 07:28:12 2026 node server.js\n"
      "  502   500 Sat Dec 19 07:28:12 2026 other\n";
  tools.asked.clear();
  auto found = lsof_listeners(memory, m.source(), tools.runner());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u) << "503 has no folder, 502's folder is gone";
  EXPECT_EQ((*found)[0].addr.text(), "127.0.0.1:3000");
  EXPECT_EQ((*found)[1].addr.text(), "[::1]:3000");
  EXPECT_EQ((*found)[0].cwd, here);
  EXPECT_EQ((*found)[0].command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_EQ((*found)[0].ppid, 500u);
  // The invented machine knows no process 501; its parent 500 is learnt from ps, and only that one
  // has an environment to read.
  EXPECT_EQ((*found)[0].origin, "chat:c1") << "the origin comes from the parent's environment";
  // One lsof call lists the sockets, a second asks for the working folders, and ps comes last for
  // parents, start times and commands.
  ASSERT_EQ(tools.asked.size(), 3u);
  EXPECT_EQ(tools.asked[2], (std::vector<std::string>{"/bin/ps", "-axo", "pid=,ppid=,lstart=,command="}));

  // A tool that gives nothing fails the whole listing.
  tools.answers.erase("pid=,ppid=,lstart=,command=");
  // The sockets and folders are still answered, but without ps the result is no list at all rather
  // than a partial one.
  EXPECT_FALSE(lsof_listeners(memory, m.source(), tools.runner()));

  // Nothing owned: no tool is asked at all.
  tools.asked.clear();
  auto empty = owned_listeners(memory, Owned{}, m.source(), tools.runner());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(tools.asked.empty());
}

TEST(LsofFallback, ToolsRunInTheCLocaleAndAreKilledPastTheirDeadline) {
  auto env = command_output("/usr/bin/env", {});
  ASSERT_TRUE(env);
  // `env` prints the environment it was given, so the setting can be read from its output; the
  // line breaks on both sides make sure that the whole line matches.
  EXPECT_NE(env->find("\nLC_ALL=C\n"), std::string::npos) << *env;
  EXPECT_FALSE(command_output("/no/such/tool", {"x"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(command_output("/bin/sleep", {"30"}, std::chrono::milliseconds(200)));
  // The limit lies far above the 200 ms deadline for the sake of a busy machine, yet below the 30
  // seconds the program would sleep if it were not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not waited out";
}

// The real lsof and ps find a real child's listener as /proc does.
TEST(LsofFallback, FindsARealListenerThroughLsofAndPs) {
  const std::string origin = "chat:lsof-" + std::to_string(getpid());
  ListeningChild child(origin, false);
  DiscoveryMemory memory;
  auto found = lsof_listeners(memory, system_processes(), system_tools());
  const auto pid = child.pid();
  const auto port = child.port();
  child.stop();
  ASSERT_TRUE(found) << "lsof or ps is missing (scripts/setup installs them)";
  // The listing covers this user's other listeners too, so the child's entry is picked out by its
  // pid.
  std::optional<Listener> mine;
  for (auto& l : *found)
    if (l.pid == pid) mine = l;
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->addr.text(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(mine->command, (std::vector<std::string>{"/bin/sleep", "30"}));
  EXPECT_EQ(mine->cwd, std::filesystem::canonical(std::filesystem::current_path()));
  EXPECT_EQ(mine->origin, origin);
  // A start time that cannot be parsed would be 0, so this shows that the date printed by the real
  // ps was understood.
  EXPECT_NE(mine->started_at, 0u);
}

}  // namespace
}  // namespace tavik::preview
