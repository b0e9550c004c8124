// Repositories at the size of a large project: a history of 200,000 commits
// over 20,000 files, made once with git fast-import.
//
//   history_page:   ListGitHistory's first page (with its totals, tips and
//                   base comparison), beside plain `git log --topo-order -n
//                   201` run the same way. Aim: within 1.5 times git's.
//   history_page_graph: the same on a copy of that repository with a
//                   commit-graph written, where git's first page no longer
//                   walks the whole history. Aim: within 1.5 times git's.
//   history_page_cold, history_page_graph_cold: the same first pages, each
//                   in a fresh engine, the first call it makes for that
//                   repository: nothing kept from an earlier page, so the
//                   page's totals are counted anew (from the commit-graph
//                   where there is one). Aim: within 1.5 times git's page
//                   on the repository with the graph.
//   history_page_graph_newer_cold: the same on a copy with commits made
//                   since its commit-graph was written (the common case
//                   after a few commits), beside git's page there; one of
//                   the branches newer than the graph lies beyond the page.
//   history_page_graph_head_newer_cold: the same with commits made on
//                   HEAD's branch alone, all on the page.
//   cpu_ms:         each page row's processor time, the engine's and its
//                   git processes' (or git's alone), per page.
//   history_page_graph_cold_after_pause: the cold first page on the
//                   repository with the graph, some seconds after the last
//                   git call there (what the git runner keeps of a folder
//                   has lapsed); beside git's page on that repository
//                   after the same pause
//                   (git_log_first_page_graph_after_pause).
//   graph_count:    the count of the commits HEAD and the refs reach, read
//                   from the commit-graph (read, its structure checked and
//                   walked; its trailing hash is not computed, as git's own
//                   count does not compute it), beside `git rev-list
//                   --count` of the same on the same repository, where git
//                   walks the graph too.
//   history_search: SearchGitHistory of a word in 1 of 1,000 subjects,
//                   beside `git log --grep -F` over the same refs in the same
//                   order. Aim: within 1.2 times git's. The search's own
//                   match (a hash prefix, or each word's letters in order)
//                   is not one git can make, and its graph needs every
//                   commit's parents, so it has git print every commit:
//                   git_log_search_walk is that walk alone, the floor of
//                   the search's figure.
//   history_search_often: SearchGitHistory of two words that about 1% of
//                   the commits hold, in a history of 80,000 commits made
//                   as a project of many merged topic branches makes one
//                   (the matches on topics, the merges on the main line
//                   not matching), beside `git log -F -i --grep` of the
//                   same words over the same refs in the same order, the
//                   two taking turns each round. Aim: within 1.2 times
//                   git's, the engine's own processor time not growing
//                   with the matches past the page.
//   history_search_none: the same for a word no commit holds, on the big
//                   repository, 50 rounds: the longest beside the median
//                   shows a search that once took far longer than the rest.
//   For the paired rows: each side's median and longest round (ours_ms,
//   ours_max_ms, git_ms, git_max_ms), the median of the rounds' ratios and
//   its range (ours_over_git, _min, _max), and the engine's processor time
//   per search (ours_cpu_ms, git's processes excluded).
//   list_repos:     ListRepos of 50 registered repositories, 2 of them
//                   missing: probed a few at a time, never one after the
//                   other; beside the same two git questions asked of
//                   each repository in turn.
//
// The work happens in git's processes, so times are wall-clock times.
//
// The repository is kept in the system's temporary folder between runs
// ("tavik-repos-bench"); delete it to make it again.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/history/commit_graph.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr int kCommits = 200'000;
constexpr int kFiles = 20'000;
constexpr std::string_view kNeedle = "needle-subject";

fs::path bench_root() { return fs::temp_directory_path() / "tavik-repos-bench"; }

void git_in(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = platform::run_program("git", args, dir);
  if (!out || !out->status.success()) throw std::runtime_error("git failed: " + (out ? out->err : ""));
}

// The repository `name` below the bench's folder as `write` has git
// fast-import make it (its stream written to the file it is given), with
// `main` checked out, then `finish` run in it; kept between runs.
template <class Write, class Finish>
fs::path imported_repo(const std::string& name, Write write, Finish finish) {
  const fs::path root = bench_root() / name;
  if (fs::exists(root / ".git" / "tavik-bench-done")) return root;
  fs::remove_all(root);
  fs::create_directories(root);
  git_in(root, {"init", "-q", "-b", "main"});
  const fs::path stream_file = bench_root() / (name + "-stream");
  {
    std::ofstream stream(stream_file);
    write(stream);
  }
  auto imported =
      platform::run_program("sh", {"-c", "git fast-import --quiet < '" + stream_file.string() + "'"}, root);
  if (!imported || !imported->status.success()) throw std::runtime_error("fast-import failed");
  fs::remove(stream_file);
  git_in(root, {"reset", "-q", "--hard", "main"});
  finish(root);
  std::ofstream(root / ".git" / "tavik-bench-done") << "";
  return root;
}

// The big repository, made on first use.
const fs::path& big_repo() {
  static const fs::path repo = imported_repo(
      "big",
      [](std::ofstream& stream) {
        for (int i = 1; i <= kCommits; ++i) {
          const std::string when = std::to_string(1'600'000'000 + i) + " +0000";
          std::string subject = "Change " + std::to_string(i);
          if (i % 1000 == 0) subject += " " + std::string(kNeedle);
          stream << "commit refs/heads/main\nmark :" << i << "\nauthor Dev " << (i % 40) << " <dev"
                 << (i % 40) << "@example.com> " << when << "\ncommitter Dev <dev@example.com> " << when
                 << "\ndata " << subject.size() << "\n"
                 << subject << "\n";
          if (i > 1) stream << "from :" << (i - 1) << "\n";
          if (i == 1) {
            for (int f = 0; f < kFiles; ++f)
              stream << "M 644 inline src/d" << (f % 100) << "/f" << f << ".txt\ndata 2\n0\n";
          } else {
            const int f = i % kFiles;
            const std::string body = std::to_string(i);
            stream << "M 644 inline src/d" << (f % 100) << "/f" << f << ".txt\ndata " << body.size() << "\n"
                   << body << "\n";
          }
          stream << "\n";
        }
      },
      [](const fs::path& root) {
        git_in(root, {"branch", "feature", "main~500"});
        git_in(root, {"tag", "v1", "main~1000"});
      });
  return repo;
}

// A history of about 80,000 commits in the shape a large project's takes:
// topic branches of one to six commits, each forked a little below the
// main line's tip and merged back, with a plain commit on the main line now
// and then. One topic commit in a hundred holds `kOftenWords`; no merge
// does. Made on first use with git fast-import.
constexpr std::string_view kOftenWords = "fsmonitor daemon";
constexpr int kMergedCommits = 80'000;

const fs::path& merged_repo() {
  static const fs::path repo = imported_repo(
      "merged",
      [](std::ofstream& stream) {
        std::mt19937 random(11);
        int mark = 0;
        std::vector<int> main_line;  // marks, oldest first
        const auto commit = [&](const std::string& branch, const std::string& subject, int from, int merged) {
          ++mark;
          const std::string when = std::to_string(1'600'000'000 + mark) + " +0000";
          stream << "commit refs/heads/" << branch << "\nmark :" << mark << "\nauthor Dev " << (mark % 40)
                 << " <dev" << (mark % 40) << "@example.com> " << when << "\ncommitter Dev <dev@example.com> "
                 << when << "\ndata " << subject.size() << "\n"
                 << subject << "\n";
          if (from) stream << "from :" << from << "\n";
          if (merged) stream << "merge :" << merged << "\n";
          if (mark == 1) stream << "M 644 inline README\ndata 2\n0\n";
          stream << "\n";
          return mark;
        };
        main_line.push_back(commit("main", "Initial commit", 0, 0));
        int topic = 0;
        while (mark < kMergedCommits) {
          if (random() % 8 == 0) {
            main_line.push_back(commit("main", "main: tidy up " + std::to_string(mark), main_line.back(), 0));
            continue;
          }
          ++topic;
          const std::size_t back = std::min<std::size_t>(main_line.size() - 1, random() % 40);
          int tip = main_line[main_line.size() - 1 - back];
          const int length = 1 + static_cast<int>(random() % 6);
          for (int i = 0; i < length; ++i) {
            std::string subject = "area" + std::to_string(topic % 50) + ": change " + std::to_string(mark);
            if (random() % 100 == 0) subject = std::string(kOftenWords) + ": change " + std::to_string(mark);
            tip = commit("topic", subject, tip, 0);
          }
          main_line.push_back(
              commit("main", "Merge branch 'topic-" + std::to_string(topic) + "'", main_line.back(), tip));
        }
      },
      [](const fs::path& root) {
        git_in(root, {"branch", "-D", "-q", "topic"});
        git_in(root, {"branch", "maint", "main~300"});
        git_in(root, {"tag", "v1", "main~1000"});
      });
  return repo;
}

// The big repository's copy with a commit-graph (the same branch and tag,
// no remote), made on first use.
const fs::path& graph_repo() {
  static const fs::path repo = [] {
    const fs::path root = bench_root() / "big-graph";
    if (fs::exists(root / ".git" / "tavik-bench-done")) return root;
    fs::remove_all(root);
    git_in(bench_root(), {"clone", "-q", "--no-checkout", big_repo().string(), root.string()});
    git_in(root, {"branch", "feature", "origin/feature"});
    git_in(root, {"remote", "remove", "origin"});
    git_in(root, {"commit-graph", "write", "--reachable"});
    std::ofstream(root / ".git" / "tavik-bench-done") << "";
    return root;
  }();
  return repo;
}

// A copy of the graph repository in `name` with the commits of `made`
// (each a branch, the commit it starts from and how many) made since its
// commit-graph was written.
fs::path graph_repo_with_newer(const std::string& name,
                               const std::vector<std::tuple<const char*, const char*, int>>& made) {
  const fs::path root = bench_root() / name;
  if (fs::exists(root / ".git" / "tavik-bench-done")) return root;
  fs::remove_all(root);
  git_in(bench_root(), {"clone", "-q", "--no-checkout", graph_repo().string(), root.string()});
  git_in(root, {"branch", "feature", "origin/feature"});
  git_in(root, {"remote", "remove", "origin"});
  git_in(root, {"commit-graph", "write", "--reachable"});
  for (const auto& [branch, from, n] : made) {
    std::string tip = from;
    for (int i = 0; i < n; ++i) {
      auto commit = platform::run_program("git",
                                          {"-c", "user.name=Dev", "-c", "user.email=dev@example.com",
                                           "commit-tree", tip + "^{tree}", "-p", tip, "-m", "newer"},
                                          root);
      if (!commit || !commit->status.success()) throw std::runtime_error("commit-tree failed");
      tip = commit->out.substr(0, 40);
    }
    git_in(root, {"update-ref", std::string("refs/heads/") + branch, tip});
  }
  std::ofstream(root / ".git" / "tavik-bench-done") << "";
  return root;
}

// The graph repository's copy with three commits on main and a branch of
// two made since its commit-graph was written, made on first use.
const fs::path& newer_graph_repo() {
  static const fs::path repo =
      graph_repo_with_newer("big-graph-newer", {{"main", "main", 3}, {"topic", "feature", 2}});
  return repo;
}

// The same with only the three commits on main, HEAD's branch: the commits
// of a few days' work since the last gc.
const fs::path& head_newer_graph_repo() {
  static const fs::path repo = graph_repo_with_newer("big-graph-head-newer", {{"main", "main", 3}});
  return repo;
}

// The engine's data folder of this run, removed at exit.
struct BenchData {
  fs::path dir = bench_root() / ("data-" + std::to_string(::getpid()));
  std::shared_ptr<engine::GitHistory> repos = engine::GitHistory::create(dir, "bench-device");
  ~BenchData() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

std::shared_ptr<engine::GitHistory> bench_repos() {
  static BenchData data;
  return data.repos;
}

// The processor time this process and its waited-for children have taken,
// in milliseconds: what a page costs the machine, beside its wall-clock
// time.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage used{};
    ::getrusage(who, &used);
    for (const timeval& t : {used.ru_utime, used.ru_stime}) total += t.tv_sec * 1e3 + t.tv_usec / 1e3;
  }
  return total;
}

// Git's own first page each round, `pause` before it (not timed).
void first_page_by_git(benchmark::State& state, const fs::path& repo,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  double cpu = 0;
  for (auto _ : state) {
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
    const double before = cpu_ms();
    auto out = platform::run_program("git", {"log", "--topo-order", "-n", "201", "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00"}, repo);
    cpu += cpu_ms() - before;
    benchmark::DoNotOptimize(out);
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void first_page(benchmark::State& state, const fs::path& repo) {
  auto repos = bench_repos();
  for (auto _ : state) {
    auto page = repos->list_git_history(repo.string(), 0, 200);
    if (!page || page->commits.size() != 200 || !page->total_count) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}

// The first page of a fresh engine each round, `pause` after making it;
// neither is timed.
void cold_first_page(benchmark::State& state, const fs::path& repo,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const fs::path dir = bench_root() / ("cold-data-" + std::to_string(::getpid()));
  int round = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto repos = engine::GitHistory::create(dir / std::to_string(round++), "bench-device");
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    state.ResumeTiming();
    const double before = cpu_ms();
    auto page = repos->list_git_history(repo.string(), 0, 200);
    cpu += cpu_ms() - before;
    if (!page || page->commits.size() != 200 || !page->total_count) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
    state.PauseTiming();
    repos.reset();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void git_log_first_page(benchmark::State& state) { first_page_by_git(state, big_repo()); }
BENCHMARK(git_log_first_page)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page(benchmark::State& state) { first_page(state, big_repo()); }
BENCHMARK(history_page)->Unit(benchmark::kMillisecond)->UseRealTime();

void git_log_first_page_graph(benchmark::State& state) { first_page_by_git(state, graph_repo()); }
BENCHMARK(git_log_first_page_graph)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page_graph(benchmark::State& state) { first_page(state, graph_repo()); }
BENCHMARK(history_page_graph)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page_cold(benchmark::State& state) { cold_first_page(state, big_repo()); }
BENCHMARK(history_page_cold)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page_graph_cold(benchmark::State& state) { cold_first_page(state, graph_repo()); }
BENCHMARK(history_page_graph_cold)->Unit(benchmark::kMillisecond)->UseRealTime();

void git_rev_list_count_graph(benchmark::State& state) {
  for (auto _ : state) {
    auto out = platform::run_program("git", {"rev-list", "--count", "HEAD", "--branches", "--remotes", "--tags"},
                                     graph_repo());
    if (!out || !out->status.success()) state.SkipWithError("no count");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(git_rev_list_count_graph)->Unit(benchmark::kMillisecond)->UseRealTime();

void graph_count(benchmark::State& state) {
  const fs::path objects = graph_repo() / ".git" / "objects";
  auto refs = platform::run_program("git", {"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/tags"},
                                    graph_repo());
  std::vector<std::string> tips;
  for (std::string_view rest = refs ? std::string_view(refs->out) : ""; rest.size() > 1;) {
    tips.emplace_back(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), tips.back().size() + 1));
  }
  auto head = platform::run_program("git", {"rev-parse", "HEAD"}, graph_repo());
  const std::string head_id = head ? head->out.substr(0, 40) : "";
  for (auto _ : state) {
    auto counted = engine::repos::count_in_commit_graph(objects, head_id, tips);
    if (!counted || counted->total != kCommits) state.SkipWithError("no count");
    benchmark::DoNotOptimize(counted);
  }
}
BENCHMARK(graph_count)->Unit(benchmark::kMillisecond)->UseRealTime();

void git_log_first_page_graph_newer(benchmark::State& state) { first_page_by_git(state, newer_graph_repo()); }
BENCHMARK(git_log_first_page_graph_newer)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page_graph_newer_cold(benchmark::State& state) { cold_first_page(state, newer_graph_repo()); }
BENCHMARK(history_page_graph_newer_cold)->Unit(benchmark::kMillisecond)->UseRealTime();

void git_log_first_page_graph_head_newer(benchmark::State& state) {
  first_page_by_git(state, head_newer_graph_repo());
}
BENCHMARK(git_log_first_page_graph_head_newer)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_page_graph_head_newer_cold(benchmark::State& state) {
  cold_first_page(state, head_newer_graph_repo());
}
BENCHMARK(history_page_graph_head_newer_cold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cold first page on the repository with the graph after a pause long
// enough for what the git runner keeps of a folder between calls (its
// listing of the filter drivers) to lapse, as when a person opens the
// history some time after the last git call there; beside git's page after
// the same pause, so that both start from a machine as idle. The pauses
// are not timed.
constexpr auto kPause = std::chrono::milliseconds(2100);

void git_log_first_page_graph_after_pause(benchmark::State& state) { first_page_by_git(state, graph_repo(), kPause); }
BENCHMARK(git_log_first_page_graph_after_pause)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void history_page_graph_cold_after_pause(benchmark::State& state) { cold_first_page(state, graph_repo(), kPause); }
BENCHMARK(history_page_graph_cold_after_pause)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void git_log_grep(benchmark::State& state) {
  const auto& repo = big_repo();
  for (auto _ : state) {
    auto out = platform::run_program("git",
                                     {"log", "--topo-order", "-F", "--grep", std::string(kNeedle),
                                      "--format=%H%x00%P%x00%s%x00", "HEAD", "--branches", "--remotes", "--tags"},
                                     repo);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(git_log_grep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The log the search reads, as it asks for it, printed to a pipe and read.
void git_log_search_walk(benchmark::State& state) {
  const auto& repo = big_repo();
  for (auto _ : state) {
    auto out = platform::run_program(
        "env", {"GIT_FLUSH=0", "git", "log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature",
                "--no-patch", "--format=%H%x00%P%x00%s%x00%x00%x00%x00", "HEAD", "--branches", "--remotes", "--tags"},
        repo);
    if (!out || out->out.empty()) state.SkipWithError("no log");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(git_log_search_walk)->Unit(benchmark::kMillisecond)->UseRealTime();

void history_search(benchmark::State& state) {
  const auto& repo = big_repo();
  auto repos = bench_repos();
  for (auto _ : state) {
    auto page = repos->search_git_history(repo.string(), kNeedle, 0, 200);
    if (!page || page->commits.empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(history_search)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own processor time (its git children left out).
double own_cpu_ms() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return used.ru_utime.tv_sec * 1e3 + used.ru_utime.tv_usec / 1e3 + used.ru_stime.tv_sec * 1e3 +
         used.ru_stime.tv_usec / 1e3;
}

// `ours` and `git` in turns each round, the one going first swapped from
// round to round; each side's median and longest round, the rounds'
// ratios, and ours's own processor time.
template <class Ours, class Git>
void beside_git(benchmark::State& state, Ours ours, Git git) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_ms, git_ms, ratios;
  double cpu = 0;
  bool ours_first = true;
  const auto timed = [](const auto& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    double a = 0, b = 0;
    const auto run_ours = [&] {
      const double before = own_cpu_ms();
      a = timed(ours);
      cpu += own_cpu_ms() - before;
    };
    if (ours_first) {
      run_ours();
      b = timed(git);
    } else {
      b = timed(git);
      run_ours();
    }
    ours_first = !ours_first;
    ours_ms.push_back(a);
    git_ms.push_back(b);
    ratios.push_back(b > 0 ? a / b : 0);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto longest = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::ranges::max_element(v);
  };
  const auto least = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::ranges::min_element(v);
  };
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["ours_max_ms"] = longest(ours_ms);
  state.counters["git_ms"] = median(git_ms);
  state.counters["git_max_ms"] = longest(git_ms);
  state.counters["ours_over_git"] = median(ratios);
  state.counters["ours_over_git_min"] = least(ratios);
  state.counters["ours_over_git_max"] = longest(ratios);
  state.counters["ours_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// git's search of `words` over the search's refs, in its order.
void git_grep_search(const fs::path& repo, std::string_view words) {
  auto out =
      platform::run_program("git",
                            {"log", "--topo-order", "-F", "-i", "--grep", std::string(words),
                             "--format=%H%x00%P%x00%s%x00", "HEAD", "--branches", "--remotes", "--tags"},
                            repo);
  if (!out || !out->status.success()) throw std::runtime_error("git log --grep failed");
  benchmark::DoNotOptimize(out);
}

void history_search_often(benchmark::State& state) {
  const auto& repo = merged_repo();
  auto repos = bench_repos();
  std::uint64_t matches = 0;
  beside_git(
      state,
      [&] {
        auto page = repos->search_git_history(repo.string(), kOftenWords, 0, 200);
        if (!page || page->commits.empty()) throw std::runtime_error("nothing found");
        matches = page->total_count.value_or(0);
      },
      [&] { git_grep_search(repo, kOftenWords); });
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(history_search_often)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void history_search_none(benchmark::State& state) {
  const auto& repo = big_repo();
  auto repos = bench_repos();
  beside_git(
      state,
      [&] {
        auto page = repos->search_git_history(repo.string(), "zqxvkjw", 0, 200);
        if (!page || !page->commits.empty()) throw std::runtime_error("a match where none is");
      },
      [&] { git_grep_search(repo, "zqxvkjw"); });
}
BENCHMARK(history_search_none)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The 50 folders of the listing, 2 of them missing; the 48 repositories are
// made on first use.
std::vector<fs::path> small_repos() {
  const fs::path root = bench_root() / "small";
  std::vector<fs::path> out;
  for (int i = 0; i < 50; ++i) {
    if (i == 10 || i == 30) {
      out.push_back(root / ("missing" + std::to_string(i)));
      continue;
    }
    const fs::path repo = root / ("r" + std::to_string(i));
    if (!fs::exists(repo / ".git")) {
      fs::create_directories(repo);
      git_in(repo, {"init", "-q", "-b", "main"});
      git_in(repo, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "--allow-empty", "-m", "one"});
    }
    out.push_back(repo);
  }
  return out;
}

void probe_in_turn(benchmark::State& state) {
  const auto folders = small_repos();
  for (auto _ : state) {
    int found = 0;
    for (const auto& folder : folders) {
      if (!fs::exists(folder)) continue;
      // What ListRepos asks git of each repository, one after the other.
      auto out = platform::run_program("git", {"rev-parse", "--is-inside-work-tree"}, folder);
      auto branch = platform::run_program("git", {"branch", "--show-current"}, folder);
      found += out && out->status.success() && branch && branch->status.success();
    }
    if (found != 48) state.SkipWithError("wrong count");
  }
}
BENCHMARK(probe_in_turn)->Unit(benchmark::kMillisecond)->UseRealTime();

void list_repos(benchmark::State& state) {
  auto repos = engine::Repos::create(bench_root() / ("list-data-" + std::to_string(::getpid())), "bench-device");
  for (const auto& folder : small_repos()) (void)repos->register_path(folder.string());
  for (auto _ : state) {
    auto listed = repos->list_repos();
    if (listed.size() != 48) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(listed);
  }
  fs::remove_all(repos->data_dir());
}
BENCHMARK(list_repos)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
