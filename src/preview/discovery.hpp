#pragma once
// Which processes of this machine belong to the person's chats and terminals,
// and which loopback TCP listening sockets they hold.
//
//   DiscoveryMemory memory;                       // kept from scan to scan
//   auto owned = preview::owned(memory, [](std::string_view origin) { return origin == "chat:c1"; });
//   if (owned) auto listeners = preview::owned_listeners(memory, *owned);
//
// Ownership rests on the environment: the processes the engine starts for a
// chat's agent or a terminal carry TAVIK_ORIGIN ("chat:<id>",
// "terminal:<id>"), their descendants inherit ownership through the parent
// chain. Only the person's own processes are read (/proc of other users is
// never opened for their environments), and every cached fact is keyed by
// (pid, start time), so a reused process id is a new process.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::preview {

// One entry of a process table.
struct Process {
  std::uint64_t started_at = 0;  // ms since the Unix epoch, whole seconds; 0 when unknown
  std::uint32_t ppid = 0;
  // Where the kernel keeps its environment block: it moves when the process
  // replaces its program (and with it, often, its environment), while pid
  // and start time stay. 0 when unknown.
  std::uint64_t image = 0;
  friend bool operator==(const Process&, const Process&) = default;
};
using ProcessTable = std::map<std::uint32_t, Process>;

// An IPv4 or IPv6 address with a port. Orders IPv4 before IPv6, then by
// address bytes, then by port.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint16_t port = 0;

  static SocketAddress ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddress ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port);
  // "127.0.0.1:3000" or "[::1]:3000".
  std::string text() const;
  // The address alone: "127.0.0.1" or "::1".
  std::string host_text() const;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// One loopback TCP listening socket of an owned process.
struct Listener {
  std::filesystem::path cwd;          // canonical working directory of the listening process
  std::vector<std::string> command;   // its command line split at whitespace
  std::optional<std::string> origin;  // TAVIK_ORIGIN of the nearest process on the chain with one
  std::optional<std::string> chat_id; // filled by the scan pass from `origin`
  SocketAddress addr;
  std::uint64_t started_at = 0;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  bool has_origin = false;  // the origin walk met a TAVIK_ORIGIN entry
  bool sign_in = false;     // a process the walk examined holds TAVIK_LOGIN_URL_FILE
  friend bool operator==(const Listener&, const Listener&) = default;
};

using ProcessKey = std::pair<std::uint32_t, std::uint64_t>;  // (pid, started_at)

struct OriginFact {
  std::optional<std::string> origin;
  bool sign_in = false;
  std::uint64_t image = 0;  // the process's `image` when its environment was read
};

// What earlier scans learnt, so that each live process's environment is read
// once per program it runs (or at most three times while reading it fails):
// a child caught between fork and exec still shows its parent's
// environment, and the program it then runs may carry an origin.
struct DiscoveryMemory {
  std::map<ProcessKey, OriginFact> origins;
  std::map<ProcessKey, std::uint8_t> env_failures;
};

struct Owned {
  ProcessTable processes;
  std::set<std::uint32_t> pids;
  // A fingerprint of the owned processes (pid and start time), to notice
  // change between scans.
  std::uint64_t signature() const;
};

// Where the kernel's process facts are read from; tests point it at a
// table of their own.
struct ProcessSource {
  std::function<std::optional<ProcessTable>()> table;
  std::function<std::vector<std::uint32_t>()> user_pids;       // the person's processes
  std::function<std::optional<std::string>(std::uint32_t)> environment;  // NUL-separated entries
  std::uint32_t self = 0;                                      // the engine's own process id
};
// The real one: /proc, the effective user and getpid().
const ProcessSource& system_processes();

// Absent only when the process table cannot be read.
std::optional<Owned> owned(DiscoveryMemory& memory, const std::function<bool(std::string_view)>& accept,
                           const ProcessSource& source = system_processes());

// Fills origin, has_origin and sign_in of every listener by walking up from
// its process (at most 64 steps).
void annotate_origins(DiscoveryMemory& memory, std::vector<Listener>& listeners, const ProcessTable& table,
                      const ProcessSource& source = system_processes());

// TAVIK_ORIGIN of an environment block ("NAME=value\0" entries), and whether
// it holds TAVIK_LOGIN_URL_FILE.
std::optional<std::string> origin_of(std::string_view environment);
bool has_sign_in_marker(std::string_view environment);

// The kernel's lists, read from /proc.
std::optional<ProcessTable> process_table();
std::vector<std::uint32_t> user_pids(std::uint32_t uid);
std::optional<std::string> process_environment(std::uint32_t pid);
// The command line split at whitespace; absent when it cannot be read.
std::optional<std::vector<std::string>> process_command(std::uint32_t pid);
// The tokens of a NUL-separated argument block.
std::vector<std::string> command_tokens(std::string_view args);
std::optional<std::filesystem::path> process_cwd(std::uint32_t pid);
// The start time of a process in ms since the epoch (whole seconds).
std::optional<std::uint64_t> process_started_at(std::uint32_t pid);
// Whether `pid` still is the process that started at `started_at`.
bool same_process(std::uint32_t pid, std::uint64_t started_at);

// Where the kernel's listening TCP sockets are read from: its socket
// diagnostics over netlink, asked for the one port (or every port), or the
// whole text tables /proc/net/tcp and tcp6, which list every connection of
// the machine too and grow with them. The first falls back to the second
// where the kernel does not answer the query.
enum class TcpTable : std::uint8_t { netlink, proc };

// A listening TCP socket: its address (absent: all addresses), its port,
// and whether it is an IPv6 one (which may take IPv4 connections too).
struct ListeningSocket {
  std::optional<SocketAddress> local;
  std::uint16_t port = 0;
  bool v6 = false;
  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};
// The listening TCP sockets (IPv4 and IPv6) by socket inode; only those at
// `port` unless it is 0. Absent when neither source can be read.
using ListeningTable = std::map<std::uint64_t, ListeningSocket>;
std::optional<ListeningTable> listening_table(std::uint16_t port, TcpTable from = TcpTable::netlink);

// Whether every listening socket that a connection to `at` may reach now
// is held by `pid` itself: a process that closed its listener leaves the
// port to whoever binds it next, another user included.
bool listens_at(std::uint32_t pid, const SocketAddress& at, TcpTable from = TcpTable::netlink);

// A TCP socket in the listening state.
struct SocketRecord {
  std::uint32_t pid = 0;
  std::optional<SocketAddress> local;  // absent: bound to all addresses
  std::uint16_t port = 0;
};

// The listening sockets of the given processes: each one's socket inodes
// (/proc/<pid>/fd) matched against the listening table. Fails (absent)
// when the kernel's socket tables cannot be read, or the descriptors of one
// of the person's own processes are hidden.
std::optional<std::vector<SocketRecord>> listening_sockets(const std::set<std::uint32_t>& pids);

// Rows of /proc/net/tcp or tcp6 in the listening state, by socket inode.
std::map<std::uint64_t, std::pair<std::optional<SocketAddress>, std::uint16_t>> parse_tcp_table(std::string_view text,
                                                                                                  bool v6);

// The addresses at which a socket bound to `local` is reached: 127.0.0.1
// and ::1 for a wildcard socket, the address itself for 127.x.y.z and ::1,
// none otherwise.
std::vector<SocketAddress> reachable_addresses(const std::optional<SocketAddress>& local, std::uint16_t port);

// Runs a system tool and yields what it wrote to its standard output;
// absent when it cannot be started or runs past its deadline.
using ToolRunner =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;
inline constexpr auto kToolDeadline = std::chrono::seconds(10);
// The real one: `program` with LC_ALL=C, nothing on standard input and
// error; killed once `deadline` has passed. The exit status is not looked
// at (lsof exits with 1 when nothing matches).
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds deadline = kToolDeadline);
const ToolRunner& system_tools();

// The loopback listeners of the owned processes, ordered by (addr, pid)
// without neighbouring duplicates. When /proc does not show the sockets,
// lsof and ps are asked instead; absent only when they fail too.
std::optional<std::vector<Listener>> owned_listeners(DiscoveryMemory& memory, const Owned& owned,
                                                     const ProcessSource& source = system_processes(),
                                                     const ToolRunner& tools = system_tools());

// The fallback: the person's listening TCP sockets as lsof lists them, with
// each process's folder (lsof again) and its start time, parent and command
// (ps). lsof's and ps's folder, time and process facts stand in for /proc's.
std::optional<std::vector<Listener>> lsof_listeners(DiscoveryMemory& memory, const ProcessSource& source,
                                                    const ToolRunner& tools);

// (pid, name) pairs of lsof's -F0pn output: a name belongs to the pid of
// the p field before it (0 before any).
std::vector<std::pair<std::uint32_t, std::string>> parse_lsof(std::string_view output);
// The addresses a socket lsof names ("127.0.0.1:3000", "[::1]:3000",
// "*:3000") is reached at, as `reachable_addresses` gives them.
std::vector<SocketAddress> lsof_addresses(std::string_view name);
// ps -axo pid=,ppid=,lstart=,command= as a process table and commands.
struct PsListing {
  ProcessTable processes;
  std::map<std::uint32_t, std::vector<std::string>> commands;
};
PsListing parse_ps(std::string_view output);

// Builds listeners from socket records (used by `owned_listeners`).
std::vector<Listener> listeners_from_sockets(DiscoveryMemory& memory, const std::vector<SocketRecord>& sockets,
                                             const Owned& owned, const ProcessSource& source = system_processes());

}  // namespace tavik::preview
