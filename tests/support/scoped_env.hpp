#pragma once
// Sets (or unsets, with nullopt) an environment variable for one scope.
//
// Never while another thread of the process may run: an engine, a runtime
// or a harness in the test's process reads its environment whenever it
// starts a child, and setenv may move the list it is reading. Set the
// variable before they start (see EnvFirst), hand it to a real engine
// process, or steer a stand-in program by a file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace tavik::testing {

// How many engines run in this process now: each MethodFixture holds a
// RunningEngine for its whole life, and ScopedEnv fails the test when it
// changes the environment while one does.
inline std::atomic<int>& engines_running() {
  static std::atomic<int> n{0};
  return n;
}

class RunningEngine {
 public:
  RunningEngine() { ++engines_running(); }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;
  ~RunningEngine() { --engines_running(); }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    check();
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // nullptr unsets, like nullopt.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    check();
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  void check() const {
    if (engines_running() > 0)
      ADD_FAILURE() << name_ << " changed while an engine runs in this process: set it before the engine starts "
                    << "(see EnvFirst), or steer by a file";
  }

  const char* name_;
  std::optional<std::string> old_;
};

// Variables set for a whole test, before its fixture's engine starts and
// until it has gone: a base class listed before the fixture.
//
//   class SlowQueueDrain : protected EnvFirst, public QueueDrain {
//    protected:
//     SlowQueueDrain() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "300"}}) {}
//   };
class EnvFirst {
 protected:
  EnvFirst(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) set_.emplace_back(name, value);
  }

 private:
  std::deque<ScopedEnv> set_;
};

}  // namespace tavik::testing
