/*
 * Checks how a login shell's environment is captured, parsed and merged into the commands that are
 * started. run_and_capture gives raw output, parse_output takes PATH and the permitted variables
 * from between two markers, compose_child_path joins them with the engine's own PATH, and
 * apply_run_env lays the run's variables on top. Parsing and merging are tested on literal values,
 * capturing with real shells and a temporary home folder. The process-wide snapshot is taken once,
 * so the tests that need it run in death-test children and report through their exit code; the
 * others set variables through ScopedEnv.
 */
#include "harness/shell_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness/process/child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the shell gets
// this process's environment.
extern char** environ;

namespace tavik::harness {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_env::kBeginMarker;
using shell_env::kEndMarker;
using shell_env::ShellEnv;

// The body has to bring its own final line feed, otherwise its last line would run into the end
// marker.
std::string between_markers(std::string_view body) {
  return std::string(kBeginMarker) + "\n" + std::string(body) + std::string(kEndMarker) + "\n";
}

// The value a command sets for `name`: nullopt when it leaves the variable
// alone, "<removed>" when it removes it.
std::optional<std::string> env_of(const process::Command& command, const std::string& name) {
  const auto& changes = command.env_changes();
  auto it = changes.find(name);
  if (it == changes.end()) return std::nullopt;
  // An entry without a value stands for a removal, which is different from having no entry.
  return it->second.value_or("<removed>");
}

// The inner block closes the stream before the permissions are set. That matters for the fake
// shell below: Linux refuses to execute a file that is still open for writing. The default
// permissions hold no execute bit.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  { std::ofstream(p) << text; }
  fs::permissions(p, perms);
}

// Signal 0 delivers nothing and just asks whether the pid exists. A process that has exited but is
// not reaped still exists, so this waits for the reaping too.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so an end during those 10 ms still counts.
  return ::kill(pid, 0) != 0;
}

// A home folder whose login profile adds a PATH entry and a few variables.
struct LoginHome {
  testing::TempDir dir;
  LoginHome() {
    // The marker directory goes in front so that tests can recognize the captured PATH by its
    // beginning. SSL_CERT_FILE is a name that is let through, so it carries out two variables the
    // shell was given, TAVIK_RESOLVING_ENVIRONMENT and TERM. The last name is one that must be
    // dropped.
    write_file(dir / ".profile",
               "export PATH=\"/opt/tavik-login-marker/bin:$PATH\"\n"
               "export SSL_CERT_DIR=/opt/tavik-login-marker/certs\n"
               "export SSL_CERT_FILE=\"$TAVIK_RESOLVING_ENVIRONMENT-$TERM\"\n"
               "export TAVIK_NOT_LET_THROUGH=1\n");
  }
};

// Gives the first match; nullopt means that the name does not occur.
std::optional<std::string> var(const EnvPairs& vars, std::string_view name) {
  for (const auto& [n, v] : vars)
    if (n == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading a shell's output

TEST(ShellEnvParse, ReadsPathAndTheVariablesLetThrough) {
  struct Case {
    std::string name;
    std::string output;
    // nullopt means that the whole output is rejected, not that it held no variables.
    std::optional<ShellEnv> want;
  };
  // PATH goes into its own field and is required: LANG alone gives nothing. HOME and OTHER in the
  // first case are dropped because they are not let through. With two begin markers, reading
  // starts at the later one, so /late wins over /early although the first PATH wins within one
  // block. An end marker counts only after the begin marker.
  const std::vector<Case> cases = {
      {"plain",
       between_markers("HOME=/root\nPATH=/opt/x:/usr/bin\nLANG=C.UTF-8\nSSH_AUTH_SOCK=/tmp/agent\nOTHER=1\n"),
       ShellEnv{{{"LANG", "C.UTF-8"}, {"SSH_AUTH_SOCK", "/tmp/agent"}}, "/opt/x:/usr/bin"}},
      {"first of repeats wins", between_markers("PATH=/a\nPATH=/b\nLANG=x\nLANG=y\n"),
       ShellEnv{{{"LANG", "x"}}, "/a"}},
      {"empty value and lines without = skipped", between_markers("LANG=\nnoise\n=\nPATH=/a\nLC_ALL=C\n"),
       ShellEnv{{{"LC_ALL", "C"}}, "/a"}},
      {"carriage returns", between_markers("PATH=/a\r\nLC_CTYPE=UTF-8\r\n\r\n"), ShellEnv{{{"LC_CTYPE", "UTF-8"}}, "/a"}},
      {"value holding =", between_markers("PATH=/a=b\nNODE_EXTRA_CA_CERTS=/c=d\n"),
       ShellEnv{{{"NODE_EXTRA_CA_CERTS", "/c=d"}}, "/a=b"}},
      {"names are case-sensitive", between_markers("Path=/a\nlang=x\nPATH=/b\n"), ShellEnv{{}, "/b"}},
      {"read from the last begin marker",
       "motd " + std::string(kBeginMarker) + "\nPATH=/early\n" + between_markers("PATH=/late\n"),
       ShellEnv{{}, "/late"}},
      {"noise around the markers", "Welcome!\n" + between_markers("PATH=/a\n") + "bye\n", ShellEnv{{}, "/a"}},
      {"no PATH", between_markers("LANG=C\n"), std::nullopt},
      {"no end marker", std::string(kBeginMarker) + "\nPATH=/a\n", std::nullopt},
      {"no begin marker", "PATH=/a\n" + std::string(kEndMarker), std::nullopt},
      {"too short", "PATH=/a", std::nullopt},
      {"end marker only before the begin marker", std::string(kEndMarker) + std::string(kBeginMarker) + "\nPATH=/a\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_env::parse_output(c.output), c.want) << c.name;
}

TEST(ShellEnvShells, OrderScriptsAndArguments) {
  // Fixes the first entry, so that the expected list does not depend on the tester's own shell.
  testing::ScopedEnv shell("SHELL", "/bin/zsh");
  std::string db;
  // A user id without an account entry, as in some containers, gives a null pointer; `db` then
  // stays empty and is skipped below.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) db = pw->pw_shell;
  std::vector<std::string> want = {"/bin/zsh"};
  // Each shell is listed once, at its first place. With /bin/bash as the account's shell the
  // result is /bin/zsh, /bin/bash, /bin/sh.
  for (const std::string& s : {db, std::string("/bin/bash"), std::string("/bin/sh")})
    if (!s.empty() && std::find(want.begin(), want.end(), s) == want.end()) want.push_back(s);
  EXPECT_EQ(shell_env::shells_to_try(), want);

  using Lists = std::vector<std::vector<std::string>>;
  // The lists are ordered attempts, the fullest first: bash and zsh start as interactive login
  // shells, then without -i. -c comes last in each list because the script follows it as the next
  // argument.
  EXPECT_EQ(shell_env::argument_lists("bash"), (Lists{{"-l", "-i", "-c"}, {"-l", "-c"}}));
  EXPECT_EQ(shell_env::argument_lists("zsh"), (Lists{{"-l", "-i", "-c"}, {"-l", "-c"}}));
  EXPECT_EQ(shell_env::argument_lists("fish"), (Lists{{"-l", "-c"}, {"-c"}}));
  EXPECT_EQ(shell_env::argument_lists("tcsh"), (Lists{{"-c"}}));
  EXPECT_EQ(shell_env::argument_lists("csh"), (Lists{{"-c"}}));
  // The markers are spelled out here, so a change to the constants that does not fit these scripts
  // shows up.
  EXPECT_EQ(shell_env::script_for("bash"), "echo __TAVIK_SHELL_ENV_BEGIN__; env; echo __TAVIK_SHELL_ENV_END__");
  // In Nushell the "^" runs the external env program, whose output has the NAME=value lines that
  // the parser reads.
  EXPECT_EQ(shell_env::script_for("nu"),
            "print '__TAVIK_SHELL_ENV_BEGIN__'; ^env; print '__TAVIK_SHELL_ENV_END__'");
}

// ---------------------------------------------------------------------------
// PATH and variables on commands

TEST(ShellEnvPath, MergeOrder) {
  struct Case {
    std::vector<std::string> leading;
    // An unset PATH on either side adds no entries, and the other side is used alone.
    std::optional<std::string> engine, captured;
    std::vector<std::string> trailing;
    std::vector<std::string> want;
  };
  // The last case keeps the first spelling of a directory as written. "/opt//tools" repeats
  // "/opt/tools/", the captured "/home/me/bin" repeats the engine's "/home/me/bin/./", and the
  // trailing "/x/" repeats the captured "/x".
  const Case cases[] = {
      // The engine holds only system directories: the login shell's come first.
      {{"/opt/tools"}, "/usr/bin:/bin:/usr/sbin:/sbin", "/opt/homebrew/bin:/usr/bin", {},
       {"/opt/tools", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
      // The engine has its own directories: they come first.
      {{"/opt/tools"}, "/Users/me/bin:/usr/bin", "/opt/homebrew/bin:/usr/bin", {},
       {"/opt/tools", "/Users/me/bin", "/usr/bin", "/opt/homebrew/bin"}},
      {{}, std::nullopt, "/a:/b", {"/z"}, {"/a", "/b", "/z"}},
      {{}, "", "/a", {}, {"/a"}},
      {{}, "/mine", std::nullopt, {}, {"/mine"}},
      {{}, std::nullopt, std::nullopt, {}, {}},
      // Empty entries and the same directory written differently appear once.
      {{"/opt/tools/"}, "::/opt//tools:/home/me/bin/./:", "/home/me/bin:/x", {"/x/"},
       {"/opt/tools/", "/home/me/bin/./", "/x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_env::compose_path_entries(c.leading, c.engine, c.captured, c.trailing), c.want)
        << c.engine.value_or("<unset>");
}

TEST(ShellEnvPath, ChildPathOnACommand) {
  // Holds the engine's PATH, the captured PATH and the captured variables. Passing it in keeps
  // this test away from the process-wide snapshot.
  ChildEnvSource system_only{"/usr/bin:/bin:/usr/sbin:/sbin", "/opt/homebrew/bin:/usr/bin", {}};
  process::Command codex("/opt/tools/codex");
  compose_child_path(codex, codex.program, system_only);
  // The program's directory leads. The engine has nothing but system directories, so the captured
  // entries come next, and /usr/bin, present in both, appears once.
  EXPECT_EQ(env_of(codex, "PATH"), "/opt/tools:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");

  ChildEnvSource own{"/Users/me/bin:/usr/bin", "/opt/homebrew/bin:/usr/bin", {}};
  process::Command second("/opt/tools/codex");
  compose_child_path(second, second.program, own);
  // /Users/me/bin is not a system directory, so here the engine's entries stay ahead of the
  // captured ones.
  EXPECT_EQ(env_of(second, "PATH"), "/opt/tools:/Users/me/bin:/usr/bin:/opt/homebrew/bin");

  // A program found by name puts no directory in front.
  process::Command bare("codex");
  compose_child_path(bare, bare.program, own);
  EXPECT_EQ(env_of(bare, "PATH"), "/Users/me/bin:/usr/bin:/opt/homebrew/bin");

  // Nothing captured: the program's directory and the engine's PATH.
  process::Command nothing("/opt/tools/codex");
  compose_child_path(nothing, nothing.program, ChildEnvSource{"/usr/bin", std::nullopt, {}});
  EXPECT_EQ(env_of(nothing, "PATH"), "/opt/tools:/usr/bin");

  // A directory holding ":" cannot be written into PATH: the inherited one stays.
  process::Command colon("/opt/odd:dir/codex");
  compose_child_path(colon, colon.program, own);
  EXPECT_EQ(env_of(colon, "PATH"), std::nullopt);

  // Other commands get the merged PATH without a leading directory.
  process::Command git("git");
  apply_child_path(git, system_only);
  EXPECT_EQ(env_of(git, "PATH"), "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(ShellEnvPath, CapturedVariablesNeverOverrideTheCommand) {
  ChildEnvSource source{"/usr/bin", "/usr/bin",
                        {{"SSH_AUTH_SOCK", "/tmp/login-agent"}, {"LANG", "C.UTF-8"}, {"SSL_CERT_FILE", "/etc/ca.pem"}}};
  process::Command command("/opt/tools/codex");
  // Both changes come before compose_child_path, which has to respect a removal just like a value:
  // /etc/ca.pem must not be put back. LANG is untouched by the command, so the captured value is
  // taken.
  command.set_env("SSH_AUTH_SOCK", "/tmp/own-agent");
  command.remove_env("SSL_CERT_FILE");
  compose_child_path(command, command.program, source);
  EXPECT_EQ(env_of(command, "SSH_AUTH_SOCK"), "/tmp/own-agent");
  EXPECT_EQ(env_of(command, "SSL_CERT_FILE"), "<removed>");
  EXPECT_EQ(env_of(command, "LANG"), "C.UTF-8");

  // The run's own variables come last and win, PATH included.
  apply_run_env(command, {{"PATH", "/run/bin"}, {"SSH_AUTH_SOCK", "/tmp/run-agent"}, {"EXTRA", "1"}});
  EXPECT_EQ(env_of(command, "PATH"), "/run/bin");
  EXPECT_EQ(env_of(command, "SSH_AUTH_SOCK"), "/tmp/run-agent");
  EXPECT_EQ(env_of(command, "EXTRA"), "1");
}

TEST(ShellEnvLocale, FallbackOnlyWhenNoLocaleIsProvided) {
  struct Case {
    const char* lang;
    const char* lc_all;
    const char* lc_ctype;
    EnvPairs captured;
    // Whether LC_CTYPE=en_US.UTF-8 is expected at the end of the list.
    bool added;
  };
  const Case cases[] = {
      {"en_GB.UTF-8", nullptr, nullptr, {}, false},
      {nullptr, nullptr, "C.UTF-8", {}, false},
      {nullptr, nullptr, nullptr, {{"LC_ALL", "de_DE.UTF-8"}}, false},
      {nullptr, nullptr, nullptr, {{"LANG", ""}}, false},  // named, even when empty
      {nullptr, nullptr, nullptr, {}, true},
      {"", "", "", {{"SSH_AUTH_SOCK", "/s"}}, true},  // empty in the engine counts as not set
  };
  for (const auto& c : cases) {
    // All three are set for every case, so that the locale of the machine running the tests cannot
    // decide the result. nullptr stands for an unset variable.
    testing::ScopedEnv lang("LANG", c.lang), all("LC_ALL", c.lc_all), ctype("LC_CTYPE", c.lc_ctype);
    auto vars = shell_env::with_locale_fallback(c.captured);
    EnvPairs want = c.captured;
    // The comparison includes the order, so the fallback has to follow the captured variables.
    if (c.added) want.emplace_back("LC_CTYPE", "en_US.UTF-8");
    EXPECT_EQ(vars, want) << (c.lang ? c.lang : "-") << " " << c.captured.size();
  }
}

// ---------------------------------------------------------------------------
// Running shells

TEST(ShellEnvCapture, ReaderStopsAtTheLimit) {
  int fds[2];
  // With O_CLOEXEC the shell loses both original ends at exec and keeps the copy made by dup2,
  // which does not carry the flag. A read end left open in the writer would keep the pipe from
  // breaking when the reader closes its own.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Writes five million bytes; the amount has to exceed kCaptureLimit for the first check below to
  // hold.
  const char* argv[] = {"/bin/sh", "-c", "head -c 5000000 /dev/zero", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  auto buffer = std::make_shared<shell_env::CaptureBuffer>();
  shell_env::capture_reader(buffer, fds[0]);  // closes the read end: the writer stops
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The reader goes on while it is below the limit and takes at most one chunk per read, so it can
  // pass the limit by less than kReadChunk.
  EXPECT_GE(buffer->bytes.size(), shell_env::kCaptureLimit);
  EXPECT_LT(buffer->bytes.size(), shell_env::kCaptureLimit + shell_env::kReadChunk);
}

TEST(ShellEnvCapture, AttemptEndsAtTheEndMarker) {
  // The shell goes on after printing the marker; the attempt does not wait.
  auto out = shell_env::run_and_capture("/bin/sh", {"-c"},
                                        "echo __TAVIK_SHELL_ENV_BEGIN__; echo PATH=/from/shell; "
                                        "echo __TAVIK_SHELL_ENV_END__; exec sleep 300",
                                        30s);
  // exec turns the shell into a sleep that holds the output open for 300 s, so end of file cannot
  // be what ended the attempt.
  auto env = shell_env::parse_output(out);
  ASSERT_TRUE(env) << out;
  EXPECT_EQ(env->path, "/from/shell");
}

TEST(ShellEnvCapture, HangingShellIsKilledWithItsGroup) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "helper.pid";
  // The helper's pid goes through a file because standard output is what is being captured. It is
  // written before "partial" is printed, so once that word has been captured the file is complete.
  auto out = shell_env::run_and_capture(
      "/bin/sh", {"-c"}, "sleep 300 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 300", 300ms);
  // What was read before the time ran out is handed back. It holds no markers, so parse_output
  // would reject it.
  EXPECT_EQ(out, "partial\n");
  std::ifstream in(pid_file);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  // The helper would sleep for 300 s, so being gone within 5 s shows that the kill reached it and
  // not just the shell.
  EXPECT_TRUE(gone_within(helper, 5s)) << "helper " << helper << " outlived the attempt";
}

TEST(ShellEnvCapture, MissingShellGivesNothing) {
  // A shell that cannot be started looks like one that printed nothing.
  EXPECT_EQ(shell_env::run_and_capture("/nonexistent/shell", {"-c"}, "echo hi", 1s), "");
}

TEST(ShellEnvCapture, RealLoginShell) {
  LoginHome home;
  // HOME leads the shell to the prepared profile. The off switch is overridden too, so that a
  // value from outside cannot disable the capture.
  testing::ScopedEnv h("HOME", home.dir.path().string()), shell("SHELL", "/bin/bash"), off("TAVIK_NO_LOGIN_SHELL", "");
  auto env = shell_env::capture();
  ASSERT_TRUE(env);
  // Only the beginning is compared, because the rest of PATH depends on the machine.
  EXPECT_TRUE(env->path.starts_with("/opt/tavik-login-marker/bin:")) << env->path;
  EXPECT_EQ(var(env->vars, "SSL_CERT_DIR"), "/opt/tavik-login-marker/certs");
  // The shell runs with the markers of a capture in its environment.
  EXPECT_EQ(var(env->vars, "SSL_CERT_FILE"), "1-dumb");
  EXPECT_EQ(var(env->vars, "TAVIK_NOT_LET_THROUGH"), std::nullopt);
  // env prints HOME as well, but it is not among the names let through.
  EXPECT_EQ(var(env->vars, "HOME"), std::nullopt);
}

TEST(ShellEnvCapture, SwitchedOffByTavikNoLoginShell) {
  testing::TempDir dir;
  LoginHome home;
  const fs::path ran = dir / "ran";
  const fs::path fake = dir / "fakesh";
  // Leaves a file as proof that it ran and prints no markers, so its attempt yields no environment
  // and the next shell has its turn.
  write_file(fake, "#!/bin/sh\ntouch '" + ran.string() + "'\n", fs::perms::owner_all);
  testing::ScopedEnv h("HOME", home.dir.path().string()), shell("SHELL", fake.string());
  {
    testing::ScopedEnv off("TAVIK_NO_LOGIN_SHELL", "1");
    EXPECT_FALSE(shell_env::capture());
    // Checks that no shell was started at all, not merely that its output was ignored.
    EXPECT_FALSE(fs::exists(ran));
  }
  {
    // Set but empty, it switches nothing off: the first shell is tried, and
    // the next ones give the environment.
    testing::ScopedEnv off("TAVIK_NO_LOGIN_SHELL", "");
    auto env = shell_env::capture();
    EXPECT_TRUE(fs::exists(ran));
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->path.starts_with("/opt/tavik-login-marker/bin:")) << env->path;
  }
}

// The process-wide snapshot is taken once, so each of these runs in a child
// process of its own.
[[noreturn]] void nothing_captured_child() {
  ::setenv("TAVIK_NO_LOGIN_SHELL", "1", 1);
  ::unsetenv("LANG");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The first use of the snapshot, so the variables above have to be set before it.
  bool ok = !shell_env::path();
  // With the three locale variables unset and nothing captured, the fallback is the whole list.
  ok = ok && shell_env::variables() == EnvPairs{{"LC_CTYPE", "en_US.UTF-8"}};
  process::Command command("/opt/tools/codex");
  // Without a source argument the snapshot and this process's PATH are used: /opt/tools, then
  // /usr/bin:/bin.
  compose_child_path(command, command.program);
  ok = ok && env_of(command, "PATH") == "/opt/tools:/usr/bin:/bin";
  ok = ok && env_of(command, "LC_CTYPE") == "en_US.UTF-8";
  // _Exit skips the destructors and exit handlers that this child shares with the test program;
  // the code carries the result.
  std::_Exit(ok ? 0 : 1);
}

// Counterpart with a real capture: bash is the first shell to try and the profile in `home_dir`
// supplies the values.
[[noreturn]] void prewarmed_child(const std::string& home_dir) {
  ::setenv("HOME", home_dir.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::unsetenv("TAVIK_NO_LOGIN_SHELL");
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  shell_env::prewarm();
  // Asked right after prewarm(), without a pause, and must already give the captured value.
  auto path = shell_env::path();
  bool ok = path && path->starts_with("/opt/tavik-login-marker/bin:");
  auto vars = shell_env::variables();
  // LANG is set above, so no LC_CTYPE fallback may be added.
  ok = ok && var(vars, "SSL_CERT_DIR") == "/opt/tavik-login-marker/certs" && !var(vars, "LC_CTYPE");
  process::Command command("/opt/tools/codex");
  compose_child_path(command, command.program);
  auto child_path = env_of(command, "PATH");
  // The engine's PATH is /usr/bin:/bin, system directories alone, so the captured marker directory
  // comes directly after the program's own.
  ok = ok && child_path && child_path->starts_with("/opt/tools:/opt/tavik-login-marker/bin:");
  ok = ok && env_of(command, "SSL_CERT_DIR") == "/opt/tavik-login-marker/certs";
  std::_Exit(ok ? 0 : 1);
}

TEST(ShellEnvSnapshotDeathTest, NothingCapturedGivesOnlyTheLocale) {
  EXPECT_EXIT(nothing_captured_child(), ::testing::ExitedWithCode(0), "");
}

TEST(ShellEnvSnapshotDeathTest, PrewarmCapturesTheLoginShell) {
  // Belongs to the parent, which waits for the child, so the folder lasts as long as the child
  // needs it. The child leaves through _Exit and does not remove it.
  LoginHome home;
  EXPECT_EXIT(prewarmed_child(home.dir.path().string()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavik::harness
