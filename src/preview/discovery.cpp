/*
 * Finds the processes whose environment carries an accepted origin, together with their
 * descendants, and lists the TCP sockets they listen on that a loopback address can reach. A scan
 * starts with owned(), which takes the process table; its result goes to owned_listeners(), which
 * matches the inodes of listening sockets with the descriptors under /proc. When these cannot be
 * read, lsof and ps are run and their text is parsed into the same Listener records. Both ways end
 * in annotate_origins() and order_listeners(). DiscoveryMemory carries what was read of each
 * environment from one scan to the next, keyed by pid and start time and pruned against the table
 * in hand. The listing functions give nullopt when they could not look, and an empty list when
 * they looked and found nothing.
 */
#include "preview/discovery.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <ctime>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"
#include "preview/siphash.hpp"

extern char** environ;

namespace tavik::preview {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_preview::discovery";
// The most parent links a walk follows. The table is read one process at a time, so a pid reused
// meanwhile can make the links form a ring; without a bound the walks in owned() and
// annotate_origins() would not end.
constexpr std::size_t kMaxChain = 64;
// The equals sign belongs to the prefix, so a variable whose name merely begins the same does not
// match, and what follows the prefix is the value itself.
constexpr std::string_view kOriginVar = "TAVIK_ORIGIN=";
constexpr std::string_view kSignInVar = "TAVIK_LOGIN_URL_FILE=";

// A /proc file whole; nothing when it cannot be read, as when its process
// ends while it is read (ESRCH).
std::optional<std::string> read_file(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The numeric entries of /proc.
std::vector<std::uint32_t> proc_pids() {
  std::vector<std::uint32_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    // /proc also holds names such as "self" and "net"; these do not parse as a number and are
    // passed over.
    if (auto pid = base::parse_integer<std::uint32_t>(e->d_name); pid && *pid > 0) out.push_back(*pid);
  }
  closedir(dir);
  return out;
}

struct StatFields {
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;
  // A mark of the program the process runs now, made from the place of its environment block; 0
  // when that place is not known.
  std::uint64_t image = 0;
};

std::optional<StatFields> read_stat(std::uint32_t pid) {
  // A larger number would turn negative in the cast to pid_t and name something other than one
  // process.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  StatFields out{static_cast<std::uint32_t>(std::max<std::int32_t>(stat->ppid, 0)), stat->start_ticks};
  // The bounds of the environment block; older kernels lack them and other
  // users' processes show zeros.
  if (stat->env_start && stat->env_end) out.image = *stat->env_start ^ (*stat->env_end * 0x9E3779B97F4A7C15ull);
  return out;
}

std::uint64_t started_at_ms(std::uint64_t boot, std::uint64_t ticks) {
  // The division drops parts of a second, so the result is always a multiple of 1000: with boot
  // 1000 and 250 ticks at 100 ticks per second it is (1000 + 2) * 1000 = 1002000. Start times are
  // compared for equality, so they must all come from this same rounding.
  return (boot + ticks / platform::clock_ticks_per_second()) * 1000;
}

// Each entry of an environment block, in order.
template <class F>
void for_each_entry(std::string_view block, F&& f) {
  // The last entry counts with or without its closing NUL: "A=1\0B=2" and "A=1\0B=2\0" both give
  // two entries. An empty entry ends the walk, so nothing after two NULs in a row is visited.
  while (!block.empty()) {
    auto nul = block.find('\0');
    std::string_view entry = block.substr(0, nul);
    if (entry.empty()) return;
    f(entry);
    if (nul == std::string_view::npos) return;
    block.remove_prefix(nul + 1);
  }
}

// By (addr, pid), without neighbouring duplicates: one process may hold a
// socket through several descriptors.
void order_listeners(std::vector<Listener>& out) {
  // Sorting must come first, since std::unique drops only neighbours. The sort is stable, so of
  // several equal entries the one found first is kept.
  std::stable_sort(out.begin(), out.end(),
                   [](const Listener& a, const Listener& b) { return std::tie(a.addr, a.pid) < std::tie(b.addr, b.pid); });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Listener& a, const Listener& b) { return a.addr == b.addr && a.pid == b.pid; }),
            out.end());
}

// What was read of a process's environment while it ran the program it
// runs now; none once it has replaced its program since.
const OriginFact* remembered(const DiscoveryMemory& memory, const ProcessKey& key, const Process& process) {
  auto known = memory.origins.find(key);
  // An exec keeps pid and start time but brings a new environment, so the key alone is not enough
  // and the image must agree too. Where the bounds are unknown both images are 0 and the fact
  // holds as long as the process does. The pointer leads into the map and ends with its entry.
  return known != memory.origins.end() && known->second.image == process.image ? &known->second : nullptr;
}

void prune(std::map<ProcessKey, OriginFact>& origins, const ProcessTable& table) {
  // An entry goes when its pid has left the table or now belongs to a process with another start
  // time, which keeps the map from growing with every process that ever ran.
  std::erase_if(origins, [&](const auto& entry) {
    auto it = table.find(entry.first.first);
    return it == table.end() || it->second.started_at != entry.first.second;
  });
}

// A socket's address as the tables give it: all zeros is every address.
std::optional<SocketAddress> table_address(bool v6, const std::uint8_t* bytes, std::uint16_t port) {
  if (v6) {
    std::array<std::uint8_t, 16> a{};
    std::copy_n(bytes, 16, a.begin());
    // With no address there is no SocketAddress to hold the port either, so callers keep the port
    // beside this result.
    if (a == std::array<std::uint8_t, 16>{}) return std::nullopt;
    return SocketAddress::ipv6(a, port);
  }
  std::array<std::uint8_t, 4> a{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (a == std::array<std::uint8_t, 4>{}) return std::nullopt;
  return SocketAddress::ipv4(a, port);
}

}  // namespace

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddress s;
  std::copy(a.begin(), a.end(), s.bytes.begin());
  s.port = port;
  return s;
}

SocketAddress SocketAddress::ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  SocketAddress s;
  s.v6 = true;
  s.bytes = a;
  s.port = port;
  return s;
}

std::string SocketAddress::host_text() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  // Only loopback and unspecified forms reach text here in practice; the
  // full form is written for any other, without zero compression.
  bool zero_prefix = std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && bytes[15] == 1) return "::1";
  if (zero_prefix && bytes[15] == 0) return "::";
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i += 2) {
    if (i) out.push_back(':');
    unsigned group = (bytes[i] << 8) | bytes[i + 1];
    std::string g;
    // Each group is written from its lowest digit up, without leading zeros: bytes 0d b8 give
    // "db8". The loop tests at its end so that a group of zero still gives one "0".
    do {
      g.insert(g.begin(), kHex[group & 0xf]);
      group >>= 4;
    } while (group);
    out += g;
  }
  return out;
}

std::string SocketAddress::text() const {
  return (v6 ? "[" + host_text() + "]" : host_text()) + ":" + std::to_string(port);
}

std::uint64_t Owned::signature() const {
  std::vector<ProcessKey> pairs;
  for (auto pid : pids) {
    auto it = processes.find(pid);
    // The start time goes in with the pid, so a pid taken over by another process changes the
    // signature even though the set of pids is the same. A pid missing from the table counts with
    // start time 0.
    pairs.emplace_back(pid, it == processes.end() ? 0 : it->second.started_at);
  }
  // The hash depends on the order of its input; sorting makes the same set of processes give the
  // same value.
  std::sort(pairs.begin(), pairs.end());
  SipHasher13 h;
  h.write_u64(pairs.size());
  for (auto [pid, started] : pairs) {
    h.write_u32(pid);
    h.write_u64(started);
  }
  return h.finish();
}

std::optional<std::string> origin_of(std::string_view environment) {
  std::optional<std::string> out;
  for_each_entry(environment, [&](std::string_view entry) {
    // The first match wins and later ones are ignored. A variable set to nothing gives an empty
    // string, which is not the same as no origin; annotate_origins() tells the two apart.
    if (!out && entry.starts_with(kOriginVar)) out = base::decode_utf8_lossy(entry.substr(kOriginVar.size()));
  });
  return out;
}

bool has_sign_in_marker(std::string_view environment) {
  bool found = false;
  for_each_entry(environment, [&](std::string_view entry) { found = found || entry.starts_with(kSignInVar); });
  return found;
}

std::optional<ProcessTable> process_table() {
  auto boot = platform::boot_seconds();
  if (!boot) return std::nullopt;
  ProcessTable table;
  for (auto pid : proc_pids()) {
    auto stat = read_stat(pid);
    if (!stat) continue;  // it ended while the table was read
    table[pid] = Process{started_at_ms(*boot, stat->start_ticks), stat->ppid, stat->image};
  }
  // A readable /proc shows at least the calling process, so an empty table means that it could not
  // be read, not that nothing runs.
  if (table.empty()) return std::nullopt;
  return table;
}

std::vector<std::uint32_t> user_pids(std::uint32_t uid) {
  std::vector<std::uint32_t> out;
  for (auto pid : proc_pids()) {
    struct stat st {};
    std::string path = "/proc/" + std::to_string(pid);
    // The owner of the directory is taken as the owner of the process. A failed stat, as when the
    // process ended after the listing, just leaves the pid out.
    if (::stat(path.c_str(), &st) == 0 && st.st_uid == uid) out.push_back(pid);
  }
  return out;
}

std::optional<std::string> process_environment(std::uint32_t pid) {
  // Only the person's own processes: an origin walk that climbs into
  // another user's process (a root-owned parent) reads nothing there, even
  // when this process could.
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) return std::nullopt;
  return read_file(dir + "/environ");
}

std::vector<std::string> command_tokens(std::string_view args) {
  // Arguments are joined with spaces and split again at runs of white space,
  // so an argument holding spaces gives several tokens.
  std::string joined;
  // For example the arguments "sh", "-c" and "npm run dev" are joined to "sh -c npm run dev" and
  // come out as five tokens.
  for_each_entry(args, [&](std::string_view a) {
    if (!joined.empty()) joined.push_back(' ');
    joined += base::decode_utf8_lossy(a);
  });
  std::vector<std::string> out;
  std::string_view rest = joined;
  std::string current;
  while (!rest.empty()) {
    std::string_view before = rest;
    // Decoding moves rest past what it consumed, so the difference in length gives the bytes of
    // this character. They are copied as they stand, and a sequence that does not decode becomes
    // part of the token.
    auto c = base::decode_utf8(rest);
    std::string_view bytes = before.substr(0, before.size() - rest.size());
    if (c && base::is_white_space(*c)) {
      if (!current.empty()) out.push_back(std::exchange(current, {}));
    } else {
      current += bytes;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<std::vector<std::string>> process_command(std::uint32_t pid) {
  auto args = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!args || args->empty()) return std::nullopt;  // kernel threads and zombies have none
  return command_tokens(*args);
}

std::optional<fs::path> process_cwd(std::uint32_t pid) {
  std::error_code ec;
  // The entry is a link to the working directory; canonical() resolves it and fails when the
  // process has ended, belongs to someone this user may not look at, or sits in a directory that
  // no longer has a path.
  auto path = fs::canonical("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::uint64_t> process_started_at(std::uint32_t pid) {
  auto boot = platform::boot_seconds();
  auto stat = read_stat(pid);
  if (!boot || !stat) return std::nullopt;
  return started_at_ms(*boot, stat->start_ticks);
}

bool same_process(std::uint32_t pid, std::uint64_t started_at) {
  auto now = process_started_at(pid);
  // A process that cannot be read counts as not the same. The time passed in must come from
  // started_at_ms(), as those in process_table() do, because it is compared exactly.
  return now && *now == started_at;
}

const ProcessSource& system_processes() {
  // Built once, on first use, so self stays the pid of the process that made that first call. The
  // user id is asked anew on each call of user_pids.
  static const ProcessSource source{
      .table = [] { return process_table(); },
      .user_pids = [] { return user_pids(static_cast<std::uint32_t>(geteuid())); },
      .environment = [](std::uint32_t pid) { return process_environment(pid); },
      .self = static_cast<std::uint32_t>(getpid()),
  };
  return source;
}

std::optional<Owned> owned(DiscoveryMemory& memory, const std::function<bool(std::string_view)>& accept,
                           const ProcessSource& source) {
  auto table = source.table();
  if (!table) return std::nullopt;
  const auto mine_list = source.user_pids();
  // A set, because membership is tested once for each process in the table.
  const std::set<std::uint32_t> mine(mine_list.begin(), mine_list.end());
  const std::uint32_t self = source.self;

  // First step: the seeds, which are the user's own processes whose environment has an origin that
  // accept() agrees to. This program itself and pid 1 are left out, so neither can make all its
  // descendants owned.
  std::set<std::uint32_t> seeds;
  for (const auto& [pid, process] : *table) {
    if (pid <= 1 || pid == self || !mine.contains(pid)) continue;
    const ProcessKey key{pid, process.started_at};
    std::optional<std::string> origin;
    if (const OriginFact* known = remembered(memory, key, process)) {
      // A remembered process without an origin needs no second read; its environment is known to
      // lack one.
      if (!known->origin) continue;
      origin = known->origin;
    } else {
      // After three failed reads a process is no longer asked, so that one whose environment stays
      // closed does not cost a read in each scan. A read that succeeds clears the count.
      if (auto failed = memory.env_failures.find(key); failed != memory.env_failures.end() && failed->second > 2)
        continue;
      auto env = source.environment(pid);
      if (!env) {
        auto& count = memory.env_failures[key];
        if (count < 255) ++count;
        continue;
      }
      origin = origin_of(*env);
      // Kept even when there is no origin, so the next scan can skip the read. The sign-in mark is
      // stored as well because annotate_origins() uses the same memory and would otherwise have to
      // read the environment again.
      memory.origins[key] = OriginFact{origin, has_sign_in_marker(*env), process.image};
      memory.env_failures.erase(key);
      if (!origin) continue;
    }
    // Only the origin is remembered, not the verdict; accept() is asked in every scan, so its
    // answer may change from one to the next.
    if (accept(*origin)) seeds.insert(pid);
  }

  std::set<std::uint32_t> owned_set, not_owned;
  // Second step: climb from each process towards its ancestors until the answer is known, then
  // give that answer to the whole chain. With parents 500 -> 400 -> 300 and 300 a seed, the walk
  // from 500 collects 500 and 400, meets 300 and puts all three in owned_set. The whole table is
  // walked, so a descendant run by another user is owned too.
  for (const auto& entry : *table) {
    std::vector<std::uint32_t> chain;
    std::uint32_t v = entry.first;
    for (;;) {
      // This test must come before the one for stops below. Both sets also serve as a cache: a
      // later walk ends as soon as it meets a process already settled.
      if (seeds.contains(v) || owned_set.contains(v)) {
        owned_set.insert(chain.begin(), chain.end());
        if (seeds.contains(v)) owned_set.insert(v);
        break;
      }
      auto it = table->find(v);
      // The chain is not owned when it reaches pid 1 or 0, this program, a process already settled
      // as not owned, a parent missing from the table, or the bound. A child of this program is
      // therefore owned only when it is a seed itself or has one between.
      if (v <= 1 || v == self || not_owned.contains(v) || chain.size() >= kMaxChain || it == table->end()) {
        not_owned.insert(chain.begin(), chain.end());
        break;
      }
      chain.push_back(v);
      // A process that is its own parent would otherwise keep the walk in place until the bound is
      // reached.
      if (it->second.ppid == v) {
        not_owned.insert(chain.begin(), chain.end());
        break;
      }
      v = it->second.ppid;
    }
  }

  // Both maps are pruned before the table is moved into the result below; afterwards there would
  // be nothing left to compare with.
  prune(memory.origins, *table);
  std::erase_if(memory.env_failures, [&](const auto& entry) {
    auto it = table->find(entry.first.first);
    return it == table->end() || it->second.started_at != entry.first.second;
  });
  return Owned{std::move(*table), std::move(owned_set)};
}

void annotate_origins(DiscoveryMemory& memory, std::vector<Listener>& listeners, const ProcessTable& table,
                      const ProcessSource& source) {
  // For each listener, climb from its process to the nearest one that has an origin, and take that
  // origin. The fields are reset first, so a listener annotated before does not keep old values.
  for (auto& listener : listeners) {
    listener.has_origin = false;
    listener.sign_in = false;
    listener.origin.reset();
    if (table.empty()) continue;
    // Set when any process on the way up, the one with the origin included, has the sign-in
    // variable. Ancestors beyond the origin are not looked at.
    bool bits = false;
    std::uint32_t i = listener.pid;
    for (std::size_t steps = 0;;) {
      auto it = table.find(i);
      if (i <= 1 || i == source.self || it == table.end()) break;
      ++steps;
      const ProcessKey key{i, it->second.started_at};
      std::optional<std::string> origin;
      if (const OriginFact* known = remembered(memory, key, it->second)) {
        bits = bits || known->sign_in;
        origin = known->origin;
      } else if (auto env = source.environment(i)) {
        OriginFact fact{origin_of(*env), has_sign_in_marker(*env), it->second.image};
        bits = bits || fact.sign_in;
        origin = fact.origin;
        memory.origins[key] = std::move(fact);
      }
      if (origin) {
        listener.has_origin = true;
        // An empty value still ends the search: the listener then has has_origin set but no origin
        // text.
        if (!origin->empty()) listener.origin = std::move(origin);
        break;
      }
      const std::uint32_t parent = it->second.ppid;
      if (parent == i || steps >= kMaxChain) break;
      i = parent;
    }
    listener.sign_in = bits;
  }
  prune(memory.origins, table);
}

std::map<std::uint64_t, std::pair<std::optional<SocketAddress>, std::uint16_t>> parse_tcp_table(std::string_view text,
                                                                                                  bool v6) {
  std::map<std::uint64_t, std::pair<std::optional<SocketAddress>, std::uint16_t>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Fields count from 0: 1 is the local address and port, 3 the state and 9 the inode, so a row
    // needs at least ten.
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: listening
    auto colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    std::string_view hex = std::string_view(f[1]).substr(0, colon);
    auto port = base::parse_integer<std::uint16_t>(std::string_view(f[1]).substr(colon + 1), 16);
    auto inode = base::parse_integer<std::uint64_t>(f[9]);
    if (!port || !inode || hex.size() != (v6 ? 32u : 8u)) continue;
    // The kernel prints each 32-bit word of the address in host byte order.
    std::array<std::uint8_t, 16> bytes{};
    bool ok = true;
    for (std::size_t word = 0; word < hex.size() / 8 && ok; ++word) {
      auto value = base::parse_integer<std::uint32_t>(hex.substr(word * 8, 8), 16);
      if (!value) {
        ok = false;
        break;
      }
      for (int b = 0; b < 4; ++b) bytes[word * 4 + b] = static_cast<std::uint8_t>((*value >> (8 * b)) & 0xff);
    }
    if (!ok) continue;
    out[*inode] = {table_address(v6, bytes.data(), *port), *port};
  }
  return out;
}

std::vector<SocketAddress> reachable_addresses(const std::optional<SocketAddress>& local, std::uint16_t port) {
  if (!local) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return {SocketAddress::ipv4({127, 0, 0, 1}, port), SocketAddress::ipv6(one, port)};
  }
  if (!local->v6 && local->bytes[0] == 127) return {SocketAddress::ipv4({local->bytes[0], local->bytes[1], local->bytes[2], local->bytes[3]}, port)};
  if (local->v6) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    if (local->bytes == one) return {SocketAddress::ipv6(one, port)};
  }
  // Bound to some other address, such as that of a network card: loopback does not reach it, and
  // callers drop a socket with no addresses.
  return {};
}

// The inodes of the sockets among a process's descriptors, each once, in
// the order of its descriptors; none when its descriptors cannot be listed
// (errno tells why).
std::optional<std::vector<std::uint64_t>> socket_inodes(std::uint32_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fd_dir + "/" + e->d_name;
    // readlink() writes no closing NUL, so the length it returns is what bounds the text.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    // The prefix has 8 characters and the bracket 1: "socket:[12345]" is 14 long, so 5 characters
    // are taken from position 8, "12345".
    auto inode = base::parse_integer<std::uint64_t>(t.substr(8, t.size() - 9));
    if (inode && seen.insert(*inode).second) out.push_back(*inode);
  }
  closedir(dir);
  return out;
}

namespace {

// The listening TCP sockets of one family at `port` (0: all), asked of the
// kernel's socket diagnostics; false when it does not answer in full.
bool netlink_listening(int family, std::uint16_t port, ListeningTable& out) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // The states are a bit mask, one bit for each TCP state; only the one for listening is set.
  ask.request.idiag_states = 1u << TCP_LISTEN;
  ask.request.id.idiag_sport = htons(port);  // 0 asks for every port
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
  alignas(nlmsghdr) char buffer[32 * 1024];
  // The answer comes in several messages, possibly over several reads, and is whole only once
  // NLMSG_DONE arrives. Rows may already be in out when this returns false, so the caller must
  // then discard the table.
  for (;;) {
    ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // A dump the socket tables changed under is not whole.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The state, family and port are checked again here, so the table holds only what was asked
      // for whatever the kernel sent.
      if (m->idiag_state != TCP_LISTEN || m->idiag_family != family) continue;
      const std::uint16_t at = ntohs(m->id.idiag_sport);
      if (port != 0 && at != port) continue;
      const bool v6 = family == AF_INET6;
      // Unlike the text in /proc/net, the address here is in network byte order and its bytes can
      // be taken as they lie.
      out[m->idiag_inode] = {table_address(v6, reinterpret_cast<const std::uint8_t*>(m->id.idiag_src), at), at, v6};
    }
  }
}

std::optional<ListeningTable> proc_listening(std::uint16_t port) {
  ListeningTable table;
  auto take = [&](std::string_view text, bool v6) {
    for (auto& [inode, row] : parse_tcp_table(text, v6))
      if (port == 0 || row.second == port) table.try_emplace(inode, ListeningSocket{row.first, row.second, v6});
  };
  auto v4 = read_file("/proc/net/tcp");
  if (!v4) return std::nullopt;
  take(*v4, false);
  // A machine without IPv6 has no tcp6 table.
  if (auto v6 = read_file("/proc/net/tcp6")) take(*v6, true);
  return table;
}

}  // namespace

std::optional<ListeningTable> listening_table(std::uint16_t port, TcpTable from) {
  if (from == TcpTable::netlink) {
    ListeningTable table;
    // Both families must answer in full. If either does not, this table is dropped and the whole
    // listing is read again from /proc, so the two sources are never mixed.
    if (netlink_listening(AF_INET, port, table) && netlink_listening(AF_INET6, port, table)) return table;
  }
  return proc_listening(port);
}

std::optional<std::vector<SocketRecord>> listening_sockets(const std::set<std::uint32_t>& pids) {
  auto table = listening_table(0);
  if (!table) return std::nullopt;
  std::vector<SocketRecord> out;
  for (auto pid : pids) {
    auto inodes = socket_inodes(pid);
    if (!inodes) {
      // Hidden from its own user (a /proc mounted with hidepid, or a
      // stricter ptrace rule): this listing cannot be trusted.
      if (errno == EACCES || errno == EPERM) {
        struct stat st {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == geteuid()) return std::nullopt;
      }
      continue;  // it ended, or it is not the person's
    }
    // Sockets are matched by inode, the one value that the descriptors and the kernel's tables
    // share. Inodes not in the table belong to sockets that do not listen on TCP.
    for (auto inode : *inodes)
      if (auto it = table->find(inode); it != table->end()) out.push_back({pid, it->second.local, it->second.port});
  }
  return out;
}

bool listens_at(std::uint32_t pid, const SocketAddress& at, TcpTable from) {
  // The sockets a connection to `at` may reach: those bound to the address
  // itself, which the kernel prefers, else those bound to all addresses
  // (an IPv6 one may take IPv4 connections too).
  auto table = listening_table(at.port, from);
  if (!table) return false;
  std::set<std::uint64_t> exact, wildcard;
  for (const auto& [inode, socket] : *table) {
    if (socket.port != at.port) continue;
    if (socket.local) {
      // The family is compared as well as the bytes, because an IPv4 address fills only the first
      // four of the sixteen.
      if (socket.local->v6 == at.v6 && socket.local->bytes == at.bytes) exact.insert(inode);
    } else if (socket.v6 || !at.v6) {
      wildcard.insert(inode);
    }
  }
  const auto& reached = exact.empty() ? wildcard : exact;
  // std::includes() holds for an empty range, so without this test any process would seem to
  // listen at a port where nothing does.
  if (reached.empty()) return false;

  auto inodes = socket_inodes(pid);
  if (!inodes) return false;
  const std::set<std::uint64_t> held(inodes->begin(), inodes->end());
  return std::includes(held.begin(), held.end(), reached.begin(), reached.end());
}

std::vector<Listener> listeners_from_sockets(DiscoveryMemory& memory, const std::vector<SocketRecord>& sockets,
                                             const Owned& owned, const ProcessSource& source) {
  std::vector<Listener> out;
  // The working directory and command of each process, read once however many sockets it has. An
  // empty value records that one of them could not be read, so a failure is not tried again
  // either.
  std::map<std::uint32_t, std::optional<std::pair<fs::path, std::vector<std::string>>>> facts;
  for (const auto& socket : sockets) {
    auto addresses = reachable_addresses(socket.local, socket.port);
    if (addresses.empty()) continue;
    auto process = owned.processes.find(socket.pid);
    // A listener needs the start time and parent from the table taken by owned(); a process that
    // is not in it is skipped.
    if (process == owned.processes.end()) continue;
    auto [fact, fresh] = facts.try_emplace(socket.pid);
    if (fresh) {
      auto cwd = process_cwd(socket.pid);
      auto command = process_command(socket.pid);
      if (cwd && command) fact->second.emplace(std::move(*cwd), std::move(*command));
    }
    if (!fact->second) continue;
    for (const auto& addr : addresses) {
      Listener l;
      l.cwd = fact->second->first;
      l.command = fact->second->second;
      l.addr = addr;
      l.started_at = process->second.started_at;
      l.pid = socket.pid;
      l.ppid = process->second.ppid;
      out.push_back(std::move(l));
    }
  }
  annotate_origins(memory, out, owned.processes, source);
  // A process with wildcard sockets for both families at one port has given each loopback address
  // twice; this leaves one of each.
  order_listeners(out);
  return out;
}

std::optional<std::vector<Listener>> owned_listeners(DiscoveryMemory& memory, const Owned& owned,
                                                     const ProcessSource& source, const ToolRunner& tools) {
  // With nothing owned the answer is known to be empty, and neither the socket tables nor lsof is
  // asked.
  if (owned.pids.empty()) return std::vector<Listener>{};
  if (auto sockets = listening_sockets(owned.pids)) return listeners_from_sockets(memory, *sockets, owned, source);
  TAVIK_LOG_DEBUG(kTarget, "preview scan: libproc sockets unreadable; asking lsof");
  auto listed = lsof_listeners(memory, source, tools);
  if (!listed) return std::nullopt;
  // lsof lists the listening sockets of all the user's processes, so those that are not owned are
  // taken out here.
  std::erase_if(*listed, [&](const Listener& l) { return !owned.pids.contains(l.pid); });
  return listed;
}

// --- the lsof and ps fallback ---------------------------------------------------

std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds deadline) {
  // One deadline covers both the reading of the output and the wait for the exit.
  const auto until = std::chrono::steady_clock::now() + deadline;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int out_read = fds[0], out_write = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy at descriptor 1 stays open across the exec, while both ends of the pipe itself are
  // close-on-exec and do not reach the program.
  posix_spawn_file_actions_adddup2(&actions, out_write, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, which must be complete by now: adding to it
  // could move them. The same holds for env_text and envp below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Untranslated output with English month names, whatever the person's
  // locale.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LC_ALL=")) env_text.emplace_back(*e);
  env_text.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = platform::spawn_program(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_write);
  if (rc != 0) {
    ::close(out_read);
    return std::nullopt;
  }
  auto remaining_ms = [&] {
    // Held at 0 or above, because a negative timeout would make poll() wait without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  std::string out;
  bool in_time = true;
  // Reads until the program closes its output. The parent has closed its own copy of the writing
  // end above; were that still open, the end of the output would never be seen.
  for (;;) {
    pollfd p{out_read, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // The time is up: the loop below is skipped, the program is killed, and what it wrote so far
      // is discarded.
      in_time = false;
      break;
    }
    if (ready < 0) break;  // what was read is what there is
    char chunk[4096];
    const ssize_t n = ::read(out_read, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out_read);
  // Its output has ended; it may still be on its way out.
  while (in_time) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // The exit status is not looked at: a program that reports failure still gives its output,
    // which may be empty.
    if (done == pid) return out;
    if (done < 0 && errno != EINTR) break;
    if (remaining_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // Collects the killed program, which would otherwise stay as a zombie. SIGKILL cannot be caught,
  // so the wait is short.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

const ToolRunner& system_tools() {
  static const ToolRunner tools = [](const std::string& program, const std::vector<std::string>& args) {
    return command_output(program, args);
  };
  return tools;
}

namespace {

// Where Debian and macOS keep lsof; a fixed place, never the search path.
std::string lsof_program() {
  for (const char* path : {"/usr/bin/lsof", "/usr/sbin/lsof"})
    if (::access(path, X_OK) == 0) return path;
  return "/usr/sbin/lsof";
}

// A decimal number with an optional leading plus sign.
template <class T>
std::optional<T> parse_signed_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Refuses a second sign and any minus: "+80" gives 80, while "++80", "-80" and "+" give nothing.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return base::parse_integer<T>(text);
}

std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // The parts are views into line and must not outlive the text behind it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ps's lstart ("Sat Dec 19 07:28:12 2026"), a local time, in ms since the
// epoch (whole seconds); 0 when it does not parse.
std::uint64_t parse_lstart(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
  if (!end || *end != '\0') return 0;
  // Lets mktime() work out whether daylight saving applied at that time; the text does not say,
  // and a fixed 0 would put summer times off by the shift.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t < 0) return 0;
  return static_cast<std::uint64_t>(t) * 1000;
}

std::optional<std::vector<std::pair<std::uint32_t, std::string>>> run_lsof(const ToolRunner& tools,
                                                                           std::vector<std::string> args) {
  auto out = tools(lsof_program(), args);
  if (!out) return std::nullopt;
  return parse_lsof(*out);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> parse_lsof(std::string_view output) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  std::uint32_t pid = 0;
  while (!output.empty()) {
    auto nul = output.find('\0');
    std::string piece = base::decode_utf8_lossy(output.substr(0, nul));
    output.remove_prefix(nul == std::string_view::npos ? output.size() : nul + 1);
    std::string_view field = piece;
    while (field.starts_with('\n')) field.remove_prefix(1);
    // With -F0 each field ends in a NUL and each group of fields in a newline, so that newline
    // comes at the head of the next piece. "p42\0\nf5\0n*:3000\0\n" gives the pair (42, "*:3000");
    // the f field is passed over and the last piece is empty once stripped.
    if (field.empty()) continue;
    // The pid comes once, before the fields of its files, and holds for each name until the next p
    // field. One that does not parse becomes 0, so its names are not credited to the process
    // before it.
    if (field.front() == 'p') pid = parse_signed_decimal<std::uint32_t>(field.substr(1)).value_or(0);
    if (field.front() == 'n') out.emplace_back(pid, std::string(field.substr(1)));
  }
  return out;
}

std::vector<SocketAddress> lsof_addresses(std::string_view name) {
  if (name.size() > 2 && name.starts_with("*:")) {
    if (auto port = parse_signed_decimal<std::uint16_t>(name.substr(2))) return reachable_addresses(std::nullopt, *port);
  }
  // The last colon is the one before the port; an IPv6 host has colons of its own, as in
  // "[::1]:3000". There the brackets are cut off before the address is parsed.
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto port = base::parse_integer<std::uint16_t>(name.substr(colon + 1));
  if (!port || colon == 0) return {};
  std::string host(name.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes.data()) != 1) return {};
    return reachable_addresses(SocketAddress::ipv6(bytes, *port), *port);
  }
  std::array<std::uint8_t, 4> bytes{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return {};
  return reachable_addresses(SocketAddress::ipv4(bytes, *port), *port);
}

PsListing parse_ps(std::string_view output) {
  PsListing out;
  const std::string text = base::decode_utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_blank(line);
    // Two numbers, the five words of the start time and at least one word of command. For "42 1
    // Sat Dec 19 07:28:12 2026 node server.js" fields 2 to 6 are the time and the command is
    // "node", "server.js".
    if (fields.size() < 8) continue;
    auto pid = parse_signed_decimal<std::uint32_t>(fields[0]);
    auto ppid = parse_signed_decimal<std::uint32_t>(fields[1]);
    if (!pid || !ppid) continue;
    std::string started;
    for (std::size_t i = 2; i < 7; ++i) {
      if (i > 2) started.push_back(' ');
      started += fields[i];
    }
    out.processes[*pid] = Process{parse_lstart(started), *ppid};
    out.commands[*pid] = std::vector<std::string>(fields.begin() + 7, fields.end());
  }
  return out;
}

std::optional<std::vector<Listener>> lsof_listeners(DiscoveryMemory& memory, const ProcessSource& source,
                                                    const ToolRunner& tools) {
  const std::string user = std::to_string(geteuid());
  // -a joins the conditions with "and"; without it lsof lists whatever meets any one of them. -n
  // and -P keep hosts and ports as numbers, the only form lsof_addresses() can parse.
  auto sockets = run_lsof(tools, {"-nP", "-a", "-u", user, "-iTCP", "-sTCP:LISTEN", "-F0pn"});
  if (!sockets) return std::nullopt;
  // Nothing listens, so the second lsof and ps need not run.
  if (sockets->empty()) return std::vector<Listener>{};
  auto dirs = run_lsof(tools, {"-nP", "-a", "-u", user, "-d", "cwd", "-F0pn"});
  if (!dirs) return std::nullopt;
  std::map<std::uint32_t, std::string> cwd_of;
  for (auto& [pid, name] : *dirs) cwd_of[pid] = std::move(name);
  auto ps = tools("/bin/ps", {"-axo", "pid=,ppid=,lstart=,command="});
  if (!ps) return std::nullopt;
  const PsListing listing = parse_ps(*ps);

  std::vector<Listener> out;
  // The three outputs are taken one after another, and a process may end in between. A socket
  // gives listeners only when its pid is in all three and its directory still resolves.
  for (const auto& [pid, name] : *sockets) {
    auto dir = cwd_of.find(pid);
    if (dir == cwd_of.end() || dir->second.find('\0') != std::string::npos) continue;
    std::error_code ec;
    auto cwd = fs::canonical(dir->second, ec);
    if (ec) continue;
    auto process = listing.processes.find(pid);
    auto command = listing.commands.find(pid);
    if (process == listing.processes.end() || command == listing.commands.end()) continue;
    for (const auto& addr : lsof_addresses(name)) {
      Listener l;
      l.cwd = cwd;
      l.command = command->second;
      l.addr = addr;
      l.started_at = process->second.started_at;
      l.pid = pid;
      l.ppid = process->second.ppid;
      out.push_back(std::move(l));
    }
  }
  // These start times come from ps but are whole seconds in milliseconds too, the form used in the
  // keys of the memory. The table passed on is that of ps, and the memory is pruned against it.
  annotate_origins(memory, out, listing.processes, source);
  order_listeners(out);
  return out;
}

// The hash is taken over the whole buffer in one go and leaves it unchanged, so a second call
// without further writes gives the same value.
std::uint64_t SipHasher13::finish() const { return base::siphash13(buffer_); }

}  // namespace tavik::preview
