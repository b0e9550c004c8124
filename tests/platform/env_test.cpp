/*
 * Checks how the data folder, the edge URL and the IPC port are read from environment variables,
 * including values that are unset, blank or malformed. Each case sets its variables through a
 * scoped guard that puts the earlier state back, so cases do not affect one another. The variables
 * belong to the whole process, so cases must not run at once on several threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace tavik::platform {
namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, since setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset is unset again, not left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied: the name must outlive the guard, as the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataDirComesFromTheEnvironment) {
  {
    ScopedEnv dir("TAVIK_DATA_DIR", "/srv/tavik data");
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(paths::data_dir().value(), "/srv/tavik data");
  }
  {
    ScopedEnv dir("TAVIK_DATA_DIR", std::nullopt);
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(paths::data_dir().value(), "/Users/me/.vessik");
  }
  {
    // An empty value would put the data wherever the process was started.
    ScopedEnv dir("TAVIK_DATA_DIR", "");
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(paths::data_dir().value(), "/Users/me/.vessik");
  }
  {
    ScopedEnv dir("TAVIK_DATA_DIR", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto r = paths::data_dir();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "HOME not set");
  }
}

TEST(Env, EdgeUrl) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // A value of white space alone counts as none, but spaces around a real value are kept, not
  // trimmed.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"\t\n", ""},
      {"\xe3\x80\x80", ""},  // an ideographic space is white space too
      {" https://edge.example ", " https://edge.example "},
      {"https://edge.example", "https://edge.example"},
      {"https://\xff.example", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_EDGE_URL", c.value);
    EXPECT_EQ(env::edge_url_from_env(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Env, IpcPort) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t want;
  };
  // One leading plus and leading zeros are accepted ("0080" is 80), and so is 0. Spaces, other
  // signs, trailing letters and anything above 65535 give the default 27754; 65536 must not wrap
  // to 0.
  const Case cases[] = {
      {std::nullopt, 27754}, {"8080", 8080},  {"+8080", 8080}, {"0", 0},        {"65535", 65535},
      {"65536", 27754},      {"-1", 27754},   {"+", 27754},    {"", 27754},     {" 8080", 27754},
      {"8080 ", 27754},      {"80a", 27754},  {"++80", 27754}, {"0080", 80},    {"99999999999", 27754},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_IPC_PORT", c.value);
    EXPECT_EQ(env::ipc_port_from_env(), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavik::platform
