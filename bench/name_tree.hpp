#pragma once
// What the name-search rows on a real tree share, in process and through
// the RPC: the tree (TAVIK_BENCH_NAME_ROOT, else /usr: about 175,000
// entries on a Debian machine, or a folder of six hard-linked copies of it,
// about 1,050,000), the words typed a key at a time, and `fzf --filter`
// over fdfind's list of the same tree, the peer each keystroke is timed
// beside.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::bench {

inline bool have_program(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell line, its output dropped; how many lines it printed.
inline std::size_t run_counting_lines(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return 0;
  std::size_t lines = 0;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) ++lines;
  ::pclose(pipe);
  return lines;
}

// The folder `variable` names, else `fallback`.
inline std::filesystem::path real_tree(const char* variable, const char* fallback) {
  const char* given = std::getenv(variable);
  return given && *given ? std::filesystem::path(given) : std::filesystem::path(fallback);
}

// The real tree of the name rows when `copies` is 1; else a folder holding
// that many copies of it, made once of hard links (`cp -al`), so a
// monorepo's million entries cost no file data. Removed at exit.
inline std::filesystem::path name_tree(int copies) {
  namespace fs = std::filesystem;
  const fs::path real = real_tree("TAVIK_BENCH_NAME_ROOT", "/usr");
  if (copies <= 1) return real;
  static const fs::path made = [&] {
    const fs::path dir = fs::temp_directory_path() / ("search-bench-copies-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int i = 1; i <= copies; ++i)
      run_counting_lines("cp -al '" + real.string() + "' '" + (dir / ("copy" + std::to_string(i))).string() +
                         "' 2>/dev/null");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("search-bench-copies-" + std::to_string(::getpid())), ignored);
    });
    return dir;
  }();
  return made;
}

// Every prefix of each typed word, in order: 144 keystrokes.
inline std::vector<std::string> typed_keystrokes() {
  static constexpr std::array<const char*, 6> kWords = {"unicodedata", "pyconfig", "stdlib h",
                                                        "libstdc++",   "x86_64",   "README"};
  std::vector<std::string> keys;
  for (const char* word : kWords)
    for (std::size_t n = 1; word[n - 1] != '\0'; ++n) keys.emplace_back(word, n);
  return keys;
}

// fdfind's list of a tree's entries in a file of its own, which fzf filters
// as a picker fed by fd would; removed with the object.
class FzfList {
 public:
  explicit FzfList(const std::filesystem::path& root)
      : file_(std::filesystem::temp_directory_path() / ("search-bench-list-" + std::to_string(::getpid()))) {
    entries_ = run_counting_lines("fdfind -H -E .git --base-directory '" + root.string() + "' . > '" +
                                  file_.string() + "'; cat '" + file_.string() + "'");
  }
  ~FzfList() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  FzfList(const FzfList&) = delete;
  FzfList& operator=(const FzfList&) = delete;

  std::size_t entries() const { return entries_; }
  // fzf's best `limit` for `query`; how many it printed.
  std::size_t filter(const std::string& query, std::size_t limit) const {
    return run_counting_lines("fzf --filter '" + query + "' < '" + file_.string() + "' | head -" +
                              std::to_string(limit));
  }

 private:
  std::filesystem::path file_;
  std::size_t entries_ = 0;
};

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

inline double longest_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// A side's median and longest time, as the counters `<side>_p50_ms` and
// `<side>_max_ms`.
template <class State>
void time_counters(State& state, const std::string& side, const std::vector<double>& ms) {
  state.counters[side + "_p50_ms"] = median_of(ms);
  state.counters[side + "_max_ms"] = longest_of(ms);
}

template <class F>
double timed_ms(const F& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tavik::bench
