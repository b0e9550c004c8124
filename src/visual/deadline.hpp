#pragma once
// The limits on a visual's work. Script code, the front end that translates
// it and the library functions it calls all look at the same deadline, so no
// part of the work can run on past it.
//
// Two limits can stand in one deadline: a check's whole limit on the wall
// clock, and the budget of one entry into script code, counted in CPU time
// of the thread that runs it, so that a machine busy with other work does not
// spend a script's budget for it.
//
//   Deadline running = Deadline::budget(std::chrono::milliseconds(250), limit);
//   if (running.passed()) fail(running.passed_text());

#include <time.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace tavik::visual {

using Clock = std::chrono::steady_clock;

// Raised, with no position, when script code runs past its budget.
inline constexpr std::string_view kBudgetText =
    "the script ran past its time budget (an endless loop, or too much work per render; "
    "precompute data at the top level)";

// CPU time the calling thread has used.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// When work on a script must end, and the text it then fails with (texts
// that live as long as the program).
struct Deadline {
  // On the wall clock.
  Clock::time_point at = Clock::time_point::max();
  std::string_view text = kBudgetText;

  // A budget of CPU time, read on the thread that checks it, failing with
  // kBudgetText. A thread uses no more CPU time than wall time passes, so
  // before `earliest` (its start plus its length on the wall clock) it
  // cannot be spent and the CPU clock is not read.
  struct CpuBudget {
    Clock::time_point earliest;
    std::chrono::nanoseconds until;
  };
  std::optional<CpuBudget> cpu;

  // A budget of `length` CPU time of the calling thread from now, within
  // `limit`.
  static Deadline budget(std::chrono::nanoseconds length, const Deadline& limit) {
    Deadline d = limit;
    d.cpu = CpuBudget{Clock::now() + length, thread_cpu_time() + length};
    return d;
  }

  // The text of the limit that has passed; empty while none has.
  std::string_view passed_text() const {
    if (at == Clock::time_point::max() && !cpu) return {};
    const Clock::time_point now = Clock::now();
    if (now >= at) return text;
    if (cpu && now >= cpu->earliest && thread_cpu_time() >= cpu->until) return kBudgetText;
    return {};
  }
  bool passed() const { return !passed_text().empty(); }
};

}  // namespace tavik::visual
