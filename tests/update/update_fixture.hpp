#pragma once
// What the update tests build their releases from: scripts that answer
// `--version` as the engine does, archives made with GNU tar, a `systemctl`
// stand-in first on PATH that records how it was called, and a feed on a
// loopback port.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/apply.hpp"
#include "update/release.hpp"
#include "update/version.hpp"

extern char** environ;

namespace tavik::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  return text ? *text : std::string();
}

// An engine of `version`: `--version` prints what the engine prints; run
// otherwise it does `body` (a shell fragment).
inline void write_fake_engine(const std::filesystem::path& path, const std::string& version,
                              const std::string& body = "exit 0") {
  write_file(path,
             "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"tavik-engine " + version + "\"; exit 0; fi\n" + body +
                 "\n",
             0755);
}

// Packs `dir`'s entry `top` into a gzip-compressed tar at `out`, with GNU
// tar's own options before the names.
inline void make_archive(const std::filesystem::path& dir, const std::vector<std::string>& members,
                         const std::filesystem::path& out, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"/bin/tar", "-czf", out.string(), "-C", dir.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), members.begin(), members.end());
  auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
}

inline std::string file_sha256(const std::filesystem::path& path) { return base::sha256_hex(read_text(path)); }

// `systemctl` and `systemd-run` stand-ins first on PATH. Each `systemctl`
// call is a line of its arguments in `calls()`; `is-active` exits with
// `is_active_status`; a restart or start runs `on_start` (a shell fragment,
// as the service manager would start the unit) and exits with
// `start_status`. `systemd-run` runs what it is given, outside any scope.
class ServiceManagerStandIn {
 public:
  struct Options {
    std::string is_active_status = "3";
    std::string start_status = "0";
    std::string on_start;
  };
  explicit ServiceManagerStandIn(const std::filesystem::path& dir) : ServiceManagerStandIn(dir, Options{}) {}
  ServiceManagerStandIn(const std::filesystem::path& dir, const Options& options)
      : bin_(dir / "bin"), calls_(dir / "systemctl-calls"), path_("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")) {
    write_file(bin_ / "systemctl",
               "#!/bin/sh\necho \"$*\" >> '" + calls_.string() + "'\ncase \"$*\" in\n  *is-active*) exit " +
                   options.is_active_status + ";;\n  *restart*|*' start '*) " + options.on_start + "\n    exit " +
                   options.start_status + ";;\nesac\nexit 0\n",
               0755);
    write_file(bin_ / "systemd-run",
               "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
               "[ $# -gt 0 ] && exec \"$@\"\nexit 0\n",
               0755);
  }
  std::string calls() const { return read_text(calls_); }

 private:
  std::filesystem::path bin_, calls_;
  ScopedEnv path_;
};

// A manifest naming `files` (name -> content) with their digests.
inline std::string manifest_for(const std::string& version,
                                const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
  std::string out = "{\"version\":\"" + version + "\",\"files\":{";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ",";
    out += "\"" + files[i].first + "\":{\"sha256\":\"" + file_sha256(files[i].second) +
           "\",\"size\":" + std::to_string(std::filesystem::file_size(files[i].second)) + "}";
  }
  return out + "}}";
}

// A child process that is killed and reaped when the test leaves it.
class EngineLikeChild {
 public:
  explicit EngineLikeChild(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                           bool sigterm_blocked = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> a, p;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) p.push_back(s.data());
    p.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (sigterm_blocked) {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGTERM);
      posix_spawnattr_setsigmask(&attr, &mask);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    }
    if (::posix_spawn(&pid_, a[0], nullptr, &attr, a.data(), p.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  EngineLikeChild(const EngineLikeChild&) = delete;
  EngineLikeChild& operator=(const EngineLikeChild&) = delete;
  ~EngineLikeChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once it ended within `limit` (-1 for a signal), none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline bool eventually_runs_from(const std::filesystem::path& dir) {
  return eventually([&] { return update::process_runs_from(dir); });
}

}  // namespace tavik::testing
