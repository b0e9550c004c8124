#pragma once
// A child process started by the harness: its command (program, arguments,
// working directory, environment changes, process group or session, how its
// standard streams are connected), and the running child with its pid, its
// start time, its pipes as Asio stream descriptors and an exit wait that never
// blocks a runtime thread.
//
//   process::Command cmd("/usr/bin/codex");
//   cmd.arg("app-server");
//   cmd.stdin_mode = cmd.stdout_mode = process::Stdio::Pipe;
//   cmd.process_group = 0;                       // leads a group of its own
//   auto child = process::Child::spawn(ex, cmd);  // or registry::spawn, which records it
//   auto out = child->take_stdout();
//   auto status = co_await child->wait();
//
// The child is reaped only through its `Child` (`try_wait`, `wait`). Until
// then its pid cannot be given to another process, which is what makes the
// signals sent through it safe: once the child has been reaped nothing is
// sent to it or to its group any more.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/keeper.hpp"
#include "platform/subprocess.hpp"

namespace tavik::harness::process {

using platform::ExitStatus;

// How one standard stream of the child is connected.
enum class Stdio { Inherit, Null, Pipe };

class Command {
 public:
  Command() = default;
  explicit Command(std::filesystem::path program) : program(std::move(program)) {}

  // A path (holding a slash) or a name looked up on the child's PATH (the
  // command's own when it sets one, else this process's).
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child's process group: 0 makes it the leader of a new group whose id
  // is its pid; none keeps this process's group.
  std::optional<pid_t> process_group;
  // The child starts a session of its own (setsid between fork and exec),
  // which also makes it the leader of a new group.
  bool new_session = false;
  // An open terminal (the child side of a pseudo-terminal) that becomes the
  // child's controlling terminal and its three standard streams, in place
  // of the modes below; the child then starts a session of its own. The
  // caller keeps and closes its descriptor.
  int controlling_tty = -1;
  // When set, the program runs below a keeper (`platform/keeper.hpp`) that
  // takes the child's place, its group or session included, so that what
  // the program starts stays within reach even once it has left the group
  // or lost its parent. Not with a controlling terminal.
  std::optional<platform::keeper::Leftovers> keeper;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }

  // Environment: this process's own, with the changes below applied in
  // name order.
  void set_env(const std::string& name, std::string value) { env_[name] = std::move(value); }
  void remove_env(const std::string& name) { env_[name] = std::nullopt; }
  // Starts from an empty environment instead of this process's.
  void clear_env() {
    clear_env_ = true;
    env_.clear();
  }
  // What the command says about `name`: nothing when it leaves the variable
  // as inherited; a value when it sets it; an empty optional when it removes it.
  std::optional<std::optional<std::string>> env_entry(const std::string& name) const;
  const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_; }
  bool env_cleared() const { return clear_env_; }

  // The environment the child will see, as NAME=value texts.
  std::vector<std::string> resolved_env() const;

 private:
  bool clear_env_ = false;
  std::map<std::string, std::optional<std::string>> env_;
};

class Child {
 public:
  // Starts `cmd`; its pipes are registered with `ex`. When this returns the
  // program has been executed (an exec failure is the error, e.g. ENOENT).
  static std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Neither signals nor waits: a child dropped unreaped stays a zombie until
  // this process ends.
  ~Child();

  // The pid given at spawn.
  pid_t pid() const;
  // The pid while the child has not been reaped; none after.
  std::optional<pid_t> id() const;
  // The child's start time, microseconds since the Unix epoch, read right
  // after it started (none when the process table could not tell).
  std::optional<std::uint64_t> start() const;

  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  // Reaps the child when it has exited, without blocking: its status, or
  // none while it runs. Once reaped, the status is kept and returned again.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Whether the child has exited, without reaping it (its pid stays held).
  std::expected<bool, std::error_code> has_exited();
  // Waits until the child has exited, without reaping it (true), or until
  // that cannot be told (false); cancellable.
  boost::asio::awaitable<bool> exited();
  // Waits for the child's exit and reaps it; cancellable.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
  // The status once reaped.
  std::optional<ExitStatus> status() const;

  // Whether the child leads its own process group (and is not reaped yet).
  bool leads_group() const;
  // Sends `sig` to the child alone; false when it has been reaped or the
  // signal could not be sent. A keeper is never killed outright: SIGKILL
  // becomes its end signal, which kills everything below it first.
  bool signal(int sig);
  // Sends `sig` to the child's process group: only while the child is
  // unreaped, leads the group and still has its recorded start time. A
  // keeper that still runs speaks for its group: it gets `sig` (SIGKILL as
  // its end signal) and passes it on to every process below it, those
  // that left the group too; once it has exited the group itself is
  // signalled.
  bool signal_group(int sig);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavik::harness::process
