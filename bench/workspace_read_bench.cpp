// What one workspace read costs on the engine's side: the checkout's
// identity, which every request needs, and the read of a small file.
//
//   read_asking_git: the identity asked of git, one process per request,
//                    then the read.
//   read:            the identity of a checkout asked about before (the
//                    entries git read to find it looked at again), then
//                    the read. Aim: no process, a small fraction of the
//                    time above.
//   identity_asking_git, identity: the identity alone, both ways.
//
// The checkout is a small repository in a temporary folder, asked about
// from a folder two levels inside it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/repos/git_runner.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "platform/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

struct Checkout {
  fs::path root;
  fs::path inner;
  Checkout() {
    std::string pattern = (fs::temp_directory_path() / "tavik-read-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root = fs::canonical(pattern);
    auto init = platform::run_program("git", {"init", "-q"}, root);
    if (!init || !init->status.success()) throw std::runtime_error("git init failed");
    inner = root / "src" / "lib";
    fs::create_directories(inner);
    std::ofstream(inner / "notes.txt") << "a line of text\n";
  }
  ~Checkout() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Checkout& checkout() {
  static const Checkout made;
  return made;
}

const std::vector<std::string> kIdentityQuestion = {"rev-parse", "--show-toplevel", "--path-format=absolute",
                                                    "--git-dir"};

void read_file(benchmark::State& state, const fs::path& root) {
  static const auto path = engine::WorkspaceRelativePath::parse("src/lib/notes.txt", false);
  engine::CancelFlag cancel{false};
  auto read = engine::read_file_blocking(root, *path, cancel);
  if (!read) state.SkipWithError("read failed");
  benchmark::DoNotOptimize(read);
}

void read_asking_git(benchmark::State& state) {
  const Checkout& c = checkout();
  for (auto _ : state) {
    auto asked = engine::repos::run_git(c.inner, kIdentityQuestion);
    if (!asked) state.SkipWithError("git failed");
    read_file(state, c.root);
  }
}
BENCHMARK(read_asking_git)->Unit(benchmark::kMicrosecond)->UseRealTime();

void read(benchmark::State& state) {
  const Checkout& c = checkout();
  for (auto _ : state) {
    auto identity = engine::repos::checkout_identity("bench-device", c.inner);
    if (!identity) state.SkipWithError("no identity");
    read_file(state, c.root);
  }
}
BENCHMARK(read)->Unit(benchmark::kMicrosecond)->UseRealTime();

void identity_asking_git(benchmark::State& state) {
  const Checkout& c = checkout();
  for (auto _ : state) benchmark::DoNotOptimize(engine::repos::run_git(c.inner, kIdentityQuestion));
}
BENCHMARK(identity_asking_git)->Unit(benchmark::kMicrosecond)->UseRealTime();

void identity(benchmark::State& state) {
  const Checkout& c = checkout();
  for (auto _ : state) benchmark::DoNotOptimize(engine::repos::checkout_identity("bench-device", c.inner));
}
BENCHMARK(identity)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
