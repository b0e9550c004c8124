#pragma once
// The agent processes this engine started, mirrored into a ledger file in
// every attached data directory ("agent-processes/<pid>-<start>.json",
// owner-only), so that a later engine can end the agents this one left
// running when it died. At start the engine attaches its data directory and
// sweeps the ledgers earlier engines left behind:
//
//   auto attachment = process::registry::attach(data_dir);   // kept for the engine's life
//   process::registry::sweep_in_background(data_dir);
//   auto child = process::registry::spawn(ex, cmd);            // recorded in the ledger
//   ...
//   co_await process::terminate_child(*child, 3s);             // stops it and forgets it

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "harness/process/child.hpp"

namespace tavik::harness::process::registry {

// The engine that wrote a ledger.
struct Engine {
  std::int32_t pid = 0;
  std::uint64_t start = 0;

  friend bool operator==(const Engine&, const Engine&) = default;
};

// One agent child, as tracked in memory and recorded in the ledger.
struct Record {
  std::int32_t pid = 0;
  std::uint64_t start = 0;            // microseconds since the Unix epoch
  std::filesystem::path exe;          // the running image, as the kernel reports it
  std::string program;                // the command's program as the caller gave it
  std::int32_t pgid = 0;              // the group when it was recorded
  std::optional<std::filesystem::path> cwd;  // the command's working directory, if set

  friend bool operator==(const Record&, const Record&) = default;
};

struct Ledger {
  Engine engine;
  std::vector<Record> agents;

  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// What a recorded agent turned out to be; only `Orphaned` leads to action.
enum class Verdict { Orphaned, Gone, Reused, Unrecognized, Owned };

// "Orphaned", "Gone", ...
std::string_view display(Verdict v);

// What the kernel says of a live process.
struct Observed {
  std::optional<std::uint64_t> start;
  std::vector<std::string> args;  // empty when unreadable
  std::optional<std::filesystem::path> exe;
  std::optional<std::int32_t> ppid;
  std::optional<std::int32_t> pgid;  // the process group
};

// This engine's pid and start time, read once; none when the start time
// cannot be read (then no ledger is ever written, removed or taken for ours).
std::optional<Engine> own_identity();

// "<pid>-<start>.json".
std::string ledger_file_name(const Engine& engine);

// The ledger's compact JSON text, or the failure "path contains invalid
// UTF-8 characters" when an `exe` or `cwd` is not valid UTF-8.
std::expected<std::string, std::string> ledger_text(const Ledger& ledger);
// Reads a ledger; the failure is the reader's text.
std::expected<Ledger, std::string> read_ledger(std::string_view text);

// Writes `ledger` to `path` (through "<path>.tmp", renamed over it; the file
// owner-only, its folder created owner-only); without agents, removes `path`.
base::IoResult<void> write_ledger(const std::filesystem::path& path, const Ledger& ledger);

// Keeps this engine's ledger in `root` while it lives; dropping it detaches.
class Attachment {
 public:
  explicit Attachment(std::filesystem::path root) : root_(std::move(root)) {}
  Attachment(Attachment&& other) noexcept : root_(std::move(other.root_)), live_(std::exchange(other.live_, false)) {}
  Attachment& operator=(Attachment&&) = delete;
  Attachment(const Attachment&) = delete;
  // Removes the root; when no agent is tracked any more and no equal root is
  // attached, removes this engine's ledger there. With agents left the file
  // keeps its last content, for a later engine's sweep.
  ~Attachment();

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool live_ = true;
};

// Adds `root` to the attached data directories. The records an earlier image
// of this engine (same pid and start: an exec) left in this engine's ledger
// there are judged again and those still running are tracked on; then the
// ledger is written when anything is tracked.
Attachment attach(const std::filesystem::path& root);

// Starts `cmd` like `Child::spawn` and, when a data directory is attached,
// records the child (and rewrites the ledgers). The bookkeeping never fails
// the spawn: a child the kernel cannot identify is returned untracked.
std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

// The tracked agents (a copy).
std::vector<Record> tracked();

// Drops every tracked entry of `pid` and rewrites the ledgers when any went.
void forget(pid_t pid);

// The kernel's view of `pid`; none when it does not exist or is a zombie.
std::optional<Observed> observe(pid_t pid);

// Decides what a recorded agent is, given what is observed of its pid and
// whether its engine (`engine_pid`) is alive. No side effects.
Verdict judge(const Record& record, const std::optional<Observed>& observed, std::int32_t engine_pid,
              bool engine_alive);

// Judges one record of `engine`'s ledger and, when orphaned, stops it and its
// descendants (5 s grace).
boost::asio::awaitable<Verdict> end(Engine engine, Record record);

// One pass over the ledgers of `root`: ledgers of dead engines are ended
// record by record and removed; this engine's own and live engines' ledgers
// are left alone. The pid and verdict of every record handled.
boost::asio::awaitable<std::vector<std::pair<std::int32_t, Verdict>>> sweep(std::filesystem::path root);

// Runs `sweep` on a detached thread "tavik-agent-sweep" with a runtime of its
// own, and returns at once.
void sweep_in_background(const std::filesystem::path& root);

}  // namespace tavik::harness::process::registry
