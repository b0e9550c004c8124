/*
 * Picks the user's shell, runs single commands through it with their output captured, takes their
 * process trees down, and writes the private files that travel with a command. A shell's path is
 * reduced to a family, which decides both the text wrapped around the command and the arguments
 * that carry it. Once a command is spawned, one coroutine per output pipe hands chunks to the
 * caller's sink; these share a state object with no lock, so they must all run on one strand.
 * Stopping a command means listing its descendants first and reaping it last, because the list is
 * built from the living shell's process id.
 */
#include "engine/terminals/shells.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/id.hpp"
#include "base/utf8.hpp"
#include "engine/core/runtime.hpp"
#include "harness/process/process.hpp"
#include "harness/process/registry.hpp"
#include "harness/shell_env.hpp"
#include "platform/keeper.hpp"
#include "platform/run_folder.hpp"

extern char** environ;

namespace tavik::engine {
namespace asio = boost::asio;
namespace process = harness::process;

std::string login_shell() {
  // Holds the strings that `entry` points at, so the shell's path has to be copied into the
  // returned string before this goes away.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user with no entry still gives 0, with `found` left null, so both are tested. Only an
  // absolute path that this user may execute is taken.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell == '/' && ::access(found->pw_shell, X_OK) == 0)
    return found->pw_shell;
  return "/bin/sh";
}

std::string shell_stem(std::string_view shell) {
  // Both separators count on every platform: "C:\Tools\PWSH.EXE" gives "pwsh".
  const auto slash = shell.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::string stem(name);
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return stem;
}

bool is_powershell(std::string_view shell) {
  const std::string stem = shell_stem(shell);
  return stem == "powershell" || stem == "pwsh";
}

// The stem must match exactly. "/usr/bin/zsh" is Posix, but "bash-5.2" loses ".2" as if it were an
// extension, and "bash-5" comes out as Other: it is still started with "-c", but its script gets
// no folder tracking.
ShellKind shell_kind(std::string_view shell) {
  if (is_powershell(shell)) return ShellKind::PowerShell;
  const std::string stem = shell_stem(shell);
  for (std::string_view posix : {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh"})
    if (stem == posix) return ShellKind::Posix;
  if (stem == "cmd") return ShellKind::Cmd;
  return ShellKind::Other;
}

std::string shell_script(ShellKind kind, std::string_view command, bool track_folder) {
  switch (kind) {
    case ShellKind::Posix:
      if (!track_folder) return std::string(command);
      // The trap also runs when the command itself calls `exit`. It saves `$?` first, because
      // `pwd` would overwrite it, and exits with the saved value so that the caller sees the
      // command's own status. `>|` writes the file even when the command has turned on noclobber.
      return "trap '__tavik_status=$?; pwd -P >| \"$TAVIK_COMMAND_FOLDER_FILE\" 2>/dev/null; exit $__tavik_status' "
             "EXIT\n" +
             std::string(command) + "\n";
    case ShellKind::PowerShell: {
      std::string s;
      s += "$ProgressPreference = 'SilentlyContinue'\n";
      // Setting the console's encoding can throw where there is no console, and that must not stop
      // the command.
      s += "try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n";
      s += "$OutputEncoding = [System.Text.Encoding]::UTF8\n";
      s += command;
      // Has to follow the command directly: each later statement sets `$?` anew.
      s += "\n$__tavikOk = $?\n";
      s += "$__tavikCode = $global:LASTEXITCODE\n";
      if (track_folder)
        s += "try { [System.IO.File]::WriteAllText($env:TAVIK_COMMAND_FOLDER_FILE, (Get-Location).ProviderPath) } "
             "catch {}\n";
      // A failed last statement exits with the last native program's code when that is not zero,
      // else with 1. A program ending with 3 gives 3; a failing cmdlet with no program run before
      // it gives 1.
      s += "if (-not $__tavikOk) { if ($__tavikCode) { exit $__tavikCode }; exit 1 }\n";
      s += "exit 0\n";
      return s;
    }
    case ShellKind::Cmd:
    case ShellKind::Other: return std::string(command);
  }
  return std::string(command);
}

namespace {

// UTF-16LE of UTF-8 text (invalid bytes as U+FFFD).
std::string utf16le(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // The loop ends only because the decoder takes what it read off the front of `rest`, so it
    // must move on past invalid bytes too.
    char32_t c = base::decode_utf8(rest).value_or(U'\uFFFD');
    // Above U+FFFF a character takes a surrogate pair. U+1F600 leaves 0xF600, which splits into
    // 0xD83D and 0xDE00, written as the bytes 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      const char16_t hi = static_cast<char16_t>(0xD800 + (c >> 10)), lo = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      for (char16_t u : {hi, lo}) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      }
    } else {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>((c >> 8) & 0xFF);
    }
  }
  return out;
}

// Compared with the length after encoding. Two bytes per UTF-16 unit and four characters per three
// bytes let 12000 units through (24000 bytes, 32000 characters); the wrapper's own lines count
// towards that.
constexpr std::size_t kPowerShellLimit = 32000;

}  // namespace

std::expected<std::unique_ptr<process::owned::Owned>, std::string> spawn_command(
    const asio::any_io_executor& ex, const std::string& shell, ShellKind kind, const std::filesystem::path& folder,
    std::string_view script, const std::optional<std::filesystem::path>& folder_file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected("No folder " + folder.string() + " on this device");
  process::Command cmd(shell);
  switch (kind) {
    case ShellKind::Posix:
    case ShellKind::Other: cmd.arg("-c"); break;
    case ShellKind::Cmd: cmd.args = {"/D", "/S", "/C"}; break;
    // -EncodedCommand takes base64 of UTF-16LE text, so quotes and line breaks in the script need
    // no escaping.
    case ShellKind::PowerShell: cmd.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}; break;
  }
  if (kind == ShellKind::PowerShell) {
    std::string encoded = base::base64_encode(utf16le(script));
    if (encoded.size() > kPowerShellLimit)
      return std::unexpected("This command is too long for PowerShell's command line (" +
                             std::to_string(script.size()) + " characters): put it in a script file and run that");
    cmd.arg(std::move(encoded));
  } else {
    cmd.arg(std::string(script));
  }
  // The engine's own settings are not the command's business.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (base::decode_utf8_lossy(name).starts_with("TAVIK_") && name.size() >= 6) cmd.remove_env(name);
  }
  // Must come after the loop above: the name starts with "TAVIK_", so an inherited variable of
  // that name would take this one out again.
  if (folder_file) cmd.set_env("TAVIK_COMMAND_FOLDER_FILE", folder_file->string());
  cmd.cwd = folder;
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  // Nobody is there to page through output or type a password: pagers become `cat`, and git fails
  // where it would have prompted.
  cmd.set_env("PAGER", "cat");
  cmd.set_env("GIT_PAGER", "cat");
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  harness::apply_child_path(cmd);
  harness::apply_shell_env(cmd);
  process::owned::configure(cmd);
  // Below a keeper, a stop or a cancel reaches every process the command
  // started, one whose parent exited before it (a double fork) too; what a
  // command leaves running when it ends on its own stays, as it would.
  cmd.keeper = platform::keeper::Leftovers::Stay;
  auto child = process::registry::spawn(ex, cmd);
  if (!child) return std::unexpected("Couldn't start " + shell + ": " + child.error().message());
  return std::make_unique<process::owned::Owned>(std::move(*child));
}

// Shared by the capture and its pumps, so a pump still reading keeps it alive after the capture is
// gone.
struct OutputCapture::State {
  Sink sink;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> pipes;
  std::size_t open = 0;  // streams not yet at their end; on the strand
  async::WakeNotification ended;
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<OutputCapture::State> state,
                           std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Handed on before the error is looked at, so bytes that arrive together with one are not
    // lost. End of stream, a cancel and a read error all leave the loop the same way.
    if (n > 0) state->sink(std::string_view(buf.data(), n));
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  // The last pump to finish wakes `drained`. The plain counter is enough because both pumps run on
  // the strand.
  if (--state->open == 0) state->ended.signal();
}

}  // namespace

std::shared_ptr<OutputCapture> OutputCapture::start(process::Child& child, Sink sink) {
  auto capture = std::make_shared<OutputCapture>();
  capture->state_ = std::make_shared<State>();
  capture->state_->sink = std::move(sink);
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  for (auto* pipe : {&out, &err})
    if (*pipe) capture->state_->pipes.push_back(std::make_shared<asio::posix::stream_descriptor>(std::move(**pipe)));
  capture->state_->open = capture->state_->pipes.size();
  // With no pipe there is no pump to signal the end, and `drained` would wait out its whole limit.
  if (capture->state_->open == 0) capture->state_->ended.signal();
  for (auto& pipe : capture->state_->pipes) {
    auto ex = pipe->get_executor();
    asio::co_spawn(ex, pump(capture->state_, pipe), asio::detached);
  }
  return capture;
}

asio::awaitable<void> OutputCapture::drained(std::chrono::milliseconds limit) {
  // A copy of its own, so the wait does not depend on the capture outliving it.
  auto state = state_;
  // The result is dropped, so a caller cannot tell an end from a timeout. After a timeout the
  // pumps go on reading until `cancel` or the end of the streams, which a background process
  // holding a pipe can put off.
  co_await async::within(
      [](std::shared_ptr<State> s) -> asio::awaitable<bool> {
        co_await s->ended.wait();
        co_return true;
      }(state),
      limit);
}

void OutputCapture::cancel() {
  for (auto& pipe : state_->pipes) {
    // A pipe whose pump has already closed it reports an error here, which does not matter.
    boost::system::error_code ignored;
    pipe->cancel(ignored);
  }
}

namespace {

// The descendants of the command's shell as the process table has them now.
asio::awaitable<std::vector<process::Tracked>> command_descendants(process::owned::Owned& child) {
  auto pid = child.child().id();
  if (!pid) co_return std::vector<process::Tracked>{};
  Runtime* rt = Runtime::current();
  // Reading the process table blocks, so it goes to the runtime's blocking executor; outside a
  // runtime it uses the caller's own.
  auto blocking = rt ? rt->blocking_executor() : co_await asio::this_coro::executor;
  co_return co_await process::tracked_descendants(*pid, blocking);
}

}  // namespace

asio::awaitable<void> stop_command_tree(process::owned::Owned& child, std::chrono::milliseconds grace) {
  // Listed before the shell is stopped: once it is gone, its children have another parent and can
  // no longer be traced from its id.
  std::vector<process::Tracked> descendants = co_await command_descendants(child);
  co_await child.terminate(grace);
  // Reaches the descendants that had left the child's group and so missed the group's signals.
  co_await process::stop_tracked(std::move(descendants), grace);
}

asio::awaitable<void> kill_command_tree(process::owned::Owned& child) {
  // The table is read while the shell still lives: its children that left
  // its group (a session of their own) are still its children there.
  const std::vector<process::Tracked> descendants = co_await command_descendants(child);
  child.child().signal_group(SIGKILL);
  process::kill_tracked(descendants);
}

asio::awaitable<std::optional<platform::ExitStatus>> reap_command(process::owned::Owned& child, bool group_taken) {
  if (!group_taken) child.child().signal_group(SIGKILL);
  // A child that has already exited is reaped here without suspending.
  if (auto reaped = child.child().try_wait(); reaped && *reaped) co_return **reaped;
  if (auto waited = co_await child.child().wait()) co_return *waited;
  co_return std::nullopt;
}

std::expected<std::filesystem::path, std::string> create_run_file(std::string_view prefix, std::string_view suffix,
                                                                  std::string_view content) {
  auto folder = platform::private_run_folder();
  if (!folder) return std::unexpected(folder.error());
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a name already in use leads to another try; other failures return at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 12> random;
    base::random_bytes(random.data(), random.size());
    std::string name(prefix);
    // A byte of 200 gives 200 % 62 = 14, the letter 'o'.
    for (unsigned char r : random) name += kAlphabet[r % kAlphabet.size()];
    name += suffix;
    const std::filesystem::path path = *folder / name;
    // O_EXCL makes an existing name fail with EEXIST, a symbolic link included, so nothing already
    // there is written to. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::strerror(errno));
    }
    // One write may take only part of the content, so the rest is offered again. Empty content
    // skips the loop and leaves an empty file.
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Copied before the half-written file is removed, since removing it can change errno.
        const std::string reason = std::strerror(errno);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected(reason);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The file stays on disk, and deleting it is up to the caller.
    return path;
  }
  return std::unexpected("could not create a file in the engine's folder");
}

}  // namespace tavik::engine
