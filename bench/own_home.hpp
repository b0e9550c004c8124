#pragma once
// An empty HOME of the bench's own, made on first use and removed at exit,
// for the login shells the bench and the engines it starts run: they never
// run the machine user's start-up files, which would be timed with them
// (and one that waits for something would hold them up). The shell
// variables that name start-up files outside HOME are unset with it.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavik::bench {

struct OwnHome {
  std::filesystem::path path;
  OwnHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-bench-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the bench's HOME");
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("BASH_ENV");
    ::unsetenv("ENV");
    ::unsetenv("ZDOTDIR");
  }
  ~OwnHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Gives this process its own HOME, once; every process it starts after
// inherits it.
inline void use_own_home() { static const OwnHome home; }

}  // namespace tavik::bench
