// The checkout diff of a repository of 100,000 files (1,000 folders of 100)
// with a 10-file change, beside git doing the same work in the same run:
//   - an edit of 10 files to the diff the engine's sync publishes for a
//     followed chat (the 500 ms delay after a burst's first change is most
//     of it). Goal: under 600 ms;
//   - the same while the sync also follows a second, small checkout whose
//     capture never ends (its git waits on its excludes file): checkouts do
//     not wait for each other, so the goal is the same;
//   - the diff computation itself (the capture the sync and GetCheckoutDiff
//     run) against `git status --porcelain` + `git diff HEAD --stat`.
//     Goal: within 1.5x;
//   - a turn snapshot (into its private object store) against `git stash
//     create`. Goal: within 1.5x;
//   - one file's diff text (GetCheckoutFileDiffText), to set beside one
//     capture: of a followed chat's published diff, and of a diff nobody
//     follows (here mode "branch" against HEAD) that GetCheckoutDiff
//     showed; either way the file alone is checked once its texts are
//     read;
//   - on a second repository of 10,000 files (100 folders of 100) with 50
//     of them edited: one file's diff text of the diff GetCheckoutDiff
//     showed, against `git diff -- <file>`, and the person's sequence (the
//     diff, then one file's texts) against `git status --porcelain` + `git
//     diff --stat` + `git diff -- <file>`. Goal: within 2x. A row of its
//     own takes ours and `git diff -- <file>` by turns in each iteration
//     and reports both and their ratio.
// The repositories are made once per run in the temporary folder.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_in_process.hpp"

#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/runtime.hpp"
#include "engine/checkout_diffs/diff_capture.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 10;
const std::string kChat = "bench-chat";
const std::string kHeldChat = "bench-held-chat";
// The second repository: 10,000 files, 50 of them edited.
constexpr int kTextFolders = 100;
constexpr int kTextFilesPerFolder = 100;
constexpr int kTextChanged = 50;
const std::string kTextChat = "bench-text-chat";

void git(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = platform::run_program("git", args, dir);
  if (!out || !out->status.success()) throw std::runtime_error("git failed: " + (out ? out->err : std::string()));
}

fs::path changed_file(int i) { return fs::path("d" + std::to_string(i * (kFolders / kChanged))) / "f3.txt"; }

// The 10 changed files, with `mark` in each.
void change(const fs::path& repo, const std::string& mark) {
  for (int i = 0; i < kChanged; ++i) {
    std::ofstream out(repo / changed_file(i), std::ios::trunc);
    out << "line one\nchanged " << mark << "\nline three\n";
  }
}

fs::path text_changed_file(int i) {
  return fs::path("t" + std::to_string(i * (kTextFolders / kTextChanged))) / "f7.txt";
}

// A repository of `folders` x `files` committed files, made as `git` would
// find a repository of that size: packed.
void make_repository(const fs::path& repo, int folders, int files, const std::string& prefix) {
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = repo / (prefix + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f)
      std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "line one\nfile " << d << "/" << f
                                                                 << "\nline three\n";
  }
  git(repo, {"init", "-q", "-b", "main"});
  // Packed now, as a repository of this size is: git would start a
  // packing of its own after the commit, in the background, under the
  // measurements (and its writes would set the sync capturing).
  git(repo, {"config", "gc.auto", "0"});
  git(repo, {"add", "-A"});
  git(repo, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "files"});
  git(repo, {"repack", "-a", "-d", "-q"});
  // The index as a repository used for a while has it: files written in
  // the second the index was would be hashed again by every git that does
  // not write the index back (the engine's never does).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  git(repo, {"update-index", "-q", "--refresh"});
}

// A repository of 100,000 committed files and an engine following a chat
// that works in it; a second one of 10,000 files with 50 edited.
class Bench {
 public:
  Bench() {
    std::string pattern = (fs::temp_directory_path() / "tavik-diff-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = fs::canonical(pattern);
    repo_ = dir_ / "repo";
    make_repository(repo_, kFolders, kFilesPerFolder, "d");
    change(repo_, "0");
    text_repo_ = dir_ / "text-repo";
    make_repository(text_repo_, kTextFolders, kTextFilesPerFolder, "t");
    for (int i = 0; i < kTextChanged; ++i) {
      std::ofstream out(text_repo_ / text_changed_file(i), std::ios::trunc);
      out << "line one\nedited " << i << "\nline three\nand a fourth\n";
    }

    rt_ = engine::Runtime::create(2).value();
    core_ = tavik::bench::assemble_mock_core(*rt_, dir_ / "data");
    const auto& host = core_->services().workspace;
    auto created =
        host->create_chat_hosted({.chat_id = kChat, .device_id = host->device_id(), .cwd = repo_.string()});
    if (!created) throw std::runtime_error(created.error().display());
    // A second, small checkout whose git waits in the open of its excludes
    // file until somebody writes to it.
    held_ = dir_ / "held";
    fs::create_directories(held_);
    git(held_, {"init", "-q", "-b", "main"});
    std::ofstream(held_ / "a.txt") << "one\n";
    git(held_, {"add", "-A"});
    git(held_, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "one"});
    excludes_ = dir_ / "excludes";
    if (::mkfifo(excludes_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    git(held_, {"config", "core.excludesFile", excludes_.string()});
    auto second =
        host->create_chat_hosted({.chat_id = kHeldChat, .device_id = host->device_id(), .cwd = held_.string()});
    if (!second) throw std::runtime_error(second.error().display());
    auto third =
        host->create_chat_hosted({.chat_id = kTextChat, .device_id = host->device_id(), .cwd = text_repo_.string()});
    if (!third) throw std::runtime_error(third.error().display());
    auto chats = host->watch_chats();
    while (chats.borrow_and_update()->size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A sync of its own, as the engine starts it but for the linger: a
    // benchmark that stops following the chat leaves no capture running
    // under the next one.
    const auto& s = core_->services();
    sync_ = engine::CheckoutDiffSync::start(s.repos, s.workspace, s.device_id,
                                            {.interest_linger = std::chrono::milliseconds(1)});
  }
  ~Bench() {
    release_held();
    sync_->shutdown();
    sync_.reset();
    core_.reset();
    rt_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& repo() const { return repo_; }
  const fs::path& held() const { return held_; }
  const fs::path& text_repo() const { return text_repo_; }
  engine::CheckoutDiffSync& sync() { return *sync_; }
  // Lets every git waiting on the held checkout's excludes file go on (it
  // reads an empty file).
  void release_held() {
    const int fd = ::open(excludes_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Whether a git of the sync is waiting on the held checkout now.
  static bool git_waits_in(const fs::path& folder) {
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(proc.path() / "cwd", link_ec) != folder) continue;
      std::ifstream in(proc.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == "git") return true;
    }
    return false;
  }

 private:
  fs::path dir_, repo_, held_, excludes_, text_repo_;
  std::unique_ptr<engine::Runtime> rt_;
  std::unique_ptr<engine::EngineCore> core_;
  std::shared_ptr<engine::CheckoutDiffSync> sync_;
};

Bench& bench() {
  static Bench b;
  return b;
}

// The 10 changed files as the computation and its peers see them.
void settle() { change(bench().repo(), "0"); }

void BM_EditToPublishedDiff(benchmark::State& state) {
  Bench& b = bench();
  auto diffs = b.sync().watch_diffs();
  auto interest = b.sync().retain_chat(kChat);
  auto published = [&](const std::string& mark) {
    auto list = diffs.borrow();
    return list->size() == 1 && list->front().files.size() == kChanged &&
           list->front().patch.find("+changed " + mark + "\n") != std::string::npos;
  };
  // Marks never repeat within a run, so no earlier capture can pass for
  // the one an edit causes.
  static int i = 0;
  auto edited = [&] {
    const std::string mark = "e" + std::to_string(++i);
    const auto start = Clock::now();
    change(b.repo(), mark);
    const auto limit = start + std::chrono::seconds(30);
    while (!published(mark)) {
      if (Clock::now() > limit) return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Untimed: the first capture, and one that would still be due for an
  // earlier change.
  if (edited() < 0 || edited() < 0) {
    state.SkipWithError("no diff published within 30 s");
    return;
  }
  for (auto _ : state) {
    const double took = edited();
    if (took < 0) {
      state.SkipWithError("no diff published within 30 s");
      return;
    }
    state.SetIterationTime(took);
  }
  settle();
}
BENCHMARK(BM_EditToPublishedDiff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EditToPublishedDiffBesideAHeldCapture(benchmark::State& state) {
  Bench& b = bench();
  auto diffs = b.sync().watch_diffs();
  auto held = b.sync().retain_chat(kHeldChat);
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!Bench::git_waits_in(b.held())) {
    if (Clock::now() > limit) {
      state.SkipWithError("the held checkout's capture did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto interest = b.sync().retain_chat(kChat);
  auto published = [&](const std::string& mark) {
    auto list = diffs.borrow();
    for (const auto& d : *list)
      if (d.files.size() == kChanged && d.patch.find("+changed " + mark + "\n") != std::string::npos) return true;
    return false;
  };
  static int i = 0;
  auto edited = [&] {
    const std::string mark = "h" + std::to_string(++i);
    const auto start = Clock::now();
    change(b.repo(), mark);
    const auto until = start + std::chrono::seconds(30);
    while (!published(mark)) {
      if (Clock::now() > until) return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (edited() < 0 || edited() < 0) {
    state.SkipWithError("no diff published within 30 s");
    b.release_held();
    return;
  }
  for (auto _ : state) {
    const double took = edited();
    if (took < 0) {
      state.SkipWithError("no diff published within 30 s");
      break;
    }
    state.SetIterationTime(took);
  }
  // Still held: the measurements ran beside it throughout.
  if (!Bench::git_waits_in(b.held())) state.SkipWithError("the held capture ended during the measurements");
  b.release_held();
  settle();
}
BENCHMARK(BM_EditToPublishedDiffBesideAHeldCapture)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_DiffComputation(benchmark::State& state) {
  Bench& b = bench();
  settle();
  for (auto _ : state) {
    auto captured = engine::diff::capture_diff(b.repo(), std::nullopt);
    if (!captured || captured->files.size() != kChanged) {
      state.SkipWithError("capture failed");
      return;
    }
    benchmark::DoNotOptimize(captured->checksum);
  }
}
BENCHMARK(BM_DiffComputation)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GitStatusAndDiffStat(benchmark::State& state) {
  Bench& b = bench();
  settle();
  for (auto _ : state) {
    auto status = platform::run_program("git", {"status", "--porcelain"}, b.repo());
    auto stat = platform::run_program("git", {"diff", "HEAD", "--stat"}, b.repo());
    if (!status || !stat || !status->status.success() || !stat->status.success()) {
      state.SkipWithError("git failed");
      return;
    }
    benchmark::DoNotOptimize(stat->out);
  }
}
BENCHMARK(BM_GitStatusAndDiffStat)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TurnSnapshot(benchmark::State& state) {
  Bench& b = bench();
  settle();
  for (auto _ : state) {
    auto taken = b.sync().take_turn_snapshot(kChat, b.repo().string());
    if (!taken) {
      state.SkipWithError(taken.error().display().c_str());
      return;
    }
  }
}
BENCHMARK(BM_TurnSnapshot)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GitStashCreate(benchmark::State& state) {
  Bench& b = bench();
  settle();
  for (auto _ : state) {
    auto stash = platform::run_program(
        "git", {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "stash", "create"}, b.repo());
    if (!stash || !stash->status.success() || stash->out.empty()) {
      state.SkipWithError("git stash create failed");
      return;
    }
  }
}
BENCHMARK(BM_GitStashCreate)->Unit(benchmark::kMillisecond)->Iterations(10);

// One file's texts of the diff `shown`, asked for in `mode`.
void file_texts(benchmark::State& state, const proto::CheckoutDiff& shown, const std::string& mode = {},
                std::optional<std::string> base_ref = std::nullopt) {
  Bench& b = bench();
  const proto::GetCheckoutFileDiffTextRequest request{.checkout_id = shown.checkout_id,
                                                      .cwd = b.repo().string(),
                                                      .path = changed_file(4).string(),
                                                      .mode = mode,
                                                      .base_ref = std::move(base_ref),
                                                      .diff_checksum = shown.checksum};
  for (auto _ : state) {
    auto text = engine::checkout_file_diff_text(b.sync(), request);
    if (!text || text->stale || !text->new_text) {
      state.SkipWithError("no texts");
      return;
    }
    benchmark::DoNotOptimize(text->new_text);
  }
}

// As the application asks: for the diff the sync published for the chat it
// shows.
void BM_FileDiffTextOfAFollowedChat(benchmark::State& state) {
  Bench& b = bench();
  settle();
  auto interest = b.sync().retain_chat(kChat);
  auto diffs = b.sync().watch_diffs();
  const auto limit = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      auto list = diffs.borrow();
      if (list->size() == 1 && list->front().patch.find("+changed 0\n") != std::string::npos) break;
    }
    if (Clock::now() > limit) {
      state.SkipWithError("no diff published within 30 s");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const proto::CheckoutDiff shown = diffs.borrow()->front();
  file_texts(state, shown);
}
BENCHMARK(BM_FileDiffTextOfAFollowedChat)->Unit(benchmark::kMillisecond)->Iterations(10);

// For a diff the sync does not publish (mode "branch" against HEAD), as
// GetCheckoutDiff showed it.
void BM_FileDiffTextUnfollowed(benchmark::State& state) {
  Bench& b = bench();
  settle();
  auto diff = engine::checkout_diff(b.sync(), {.cwd = b.repo().string(), .mode = "branch", .base_ref = "HEAD"});
  if (!diff) {
    state.SkipWithError(diff.error().display().c_str());
    return;
  }
  file_texts(state, *diff, "branch", "HEAD");
}
BENCHMARK(BM_FileDiffTextUnfollowed)->Unit(benchmark::kMillisecond)->Iterations(10);

// The file of the 10,000-file repository whose texts are asked for.
const fs::path kTextFile = text_changed_file(17);

proto::GetCheckoutFileDiffTextRequest text_request(const proto::CheckoutDiff& shown) {
  return {.checkout_id = shown.checkout_id,
          .cwd = bench().text_repo().string(),
          .path = kTextFile.string(),
          .diff_checksum = shown.checksum};
}

engine::EngineResult<proto::CheckoutDiff> shown_text_diff() {
  return engine::checkout_diff(bench().sync(), {.cwd = bench().text_repo().string()});
}

// One file's texts of the diff GetCheckoutDiff showed.
void BM_FileDiffTextOfAShownDiff(benchmark::State& state) {
  auto shown = shown_text_diff();
  if (!shown || shown->files.size() != kTextChanged) {
    state.SkipWithError("no diff");
    return;
  }
  const auto request = text_request(*shown);
  for (auto _ : state) {
    auto text = engine::checkout_file_diff_text(bench().sync(), request);
    if (!text || text->stale || !text->new_text) {
      state.SkipWithError("no texts");
      return;
    }
    benchmark::DoNotOptimize(text->new_text);
  }
}
BENCHMARK(BM_FileDiffTextOfAShownDiff)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_GitDiffOfOneFile(benchmark::State& state) {
  const fs::path& repo = bench().text_repo();  // made before the first timing
  for (auto _ : state) {
    auto diff = platform::run_program("git", {"diff", "--", kTextFile.string()}, repo);
    if (!diff || !diff->status.success() || diff->out.empty()) {
      state.SkipWithError("git failed");
      return;
    }
    benchmark::DoNotOptimize(diff->out);
  }
}
BENCHMARK(BM_GitDiffOfOneFile)->Unit(benchmark::kMillisecond)->Iterations(30);

// Ours and git's by turns, each timed on its own: their sums and ratio.
void BM_FileDiffTextBesideGitDiffByTurns(benchmark::State& state) {
  auto shown = shown_text_diff();
  if (!shown || shown->files.size() != kTextChanged) {
    state.SkipWithError("no diff");
    return;
  }
  const auto request = text_request(*shown);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto text = engine::checkout_file_diff_text(bench().sync(), request);
    const auto between = Clock::now();
    auto diff = platform::run_program("git", {"diff", "--", kTextFile.string()}, bench().text_repo());
    const auto end = Clock::now();
    if (!text || text->stale || !text->new_text || !diff || !diff->status.success() || diff->out.empty()) {
      state.SkipWithError("no texts");
      return;
    }
    ours += std::chrono::duration<double, std::milli>(between - start).count();
    peer += std::chrono::duration<double, std::milli>(end - between).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["git_diff_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_FileDiffTextBesideGitDiffByTurns)->Unit(benchmark::kMillisecond)->Iterations(30);

// The person's sequence: the diff, then one file's texts of it.
void BM_DiffThenOneFilesTexts(benchmark::State& state) {
  bench();  // made before the first timing
  for (auto _ : state) {
    auto shown = shown_text_diff();
    if (!shown || shown->files.size() != kTextChanged) {
      state.SkipWithError("no diff");
      return;
    }
    auto text = engine::checkout_file_diff_text(bench().sync(), text_request(*shown));
    if (!text || text->stale || !text->new_text) {
      state.SkipWithError("no texts");
      return;
    }
    benchmark::DoNotOptimize(text->new_text);
  }
}
BENCHMARK(BM_DiffThenOneFilesTexts)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_GitStatusStatAndOneFile(benchmark::State& state) {
  const fs::path& repo = bench().text_repo();
  for (auto _ : state) {
    auto status = platform::run_program("git", {"status", "--porcelain"}, repo);
    auto stat = platform::run_program("git", {"diff", "HEAD", "--stat"}, repo);
    auto diff = platform::run_program("git", {"diff", "--", kTextFile.string()}, repo);
    if (!status || !stat || !diff || !status->status.success() || !stat->status.success() ||
        !diff->status.success()) {
      state.SkipWithError("git failed");
      return;
    }
    benchmark::DoNotOptimize(diff->out);
  }
}
BENCHMARK(BM_GitStatusStatAndOneFile)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
