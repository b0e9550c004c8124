#pragma once
// A real development server for preview tests (tests/preview/dev_server.py:
// HTTP/1.1 with keep-alive, a redirect, a streamed answer and a WebSocket
// echo), started as this process's child in a folder with a chat's origin.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavik::testing {

// Any process of this user with a chat's origin counts, so every test names
// a chat of its own.
inline std::string fresh_chat() {
  return "chat-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
}

// The development server of tests/preview/dev_server.py, run in `dir` with
// TAVIK_ORIGIN set; its port is the first line it prints.
class DevServer {
 public:
  DevServer(const std::filesystem::path& dir, const std::string& origin) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = (source_dir() / "tests/preview/dev_server.py").string();
    // Everything the child needs is made before the fork: this process has
    // threads, and a child of it may only make calls that take no lock
    // (another thread may have held the allocator's at the fork).
    const std::string python = program_on_path("python3");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TAVIK_ORIGIN=")) env_text.emplace_back(*e);
    env_text.push_back("TAVIK_ORIGIN=" + origin);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "python3";
    std::string arg1 = script;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const std::string folder = dir.string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      // Nothing of this process (the proxy's sockets among it) goes along,
      // and the server ends with the test.
      close_range(3, ~0U, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir(folder.c_str()) != 0) _exit(127);
      execve(python.c_str(), argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    if (!fgets(line, sizeof line, f)) throw std::runtime_error("the development server did not start");
    fclose(f);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~DevServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tavik::testing
