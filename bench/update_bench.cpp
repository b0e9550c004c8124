// Verifying and staging a release of 50 MB.
//
//   stream_hash:  the SHA-256 a download computes as its chunks arrive, fed
//                 the archive in pieces of 16 KiB (what libcurl hands a
//                 download by default) and of 64 KiB, beside `sha256sum` of
//                 the same file. Aim: at least 0.8 times sha256sum's speed.
//   download:     the whole download from a release feed on a loopback
//                 port: the partial file written, hashed as it arrives,
//                 flushed, checked and moved into place.
//   stage:        the member check and GNU tar's unpacking of the archive
//                 into a fresh folder, reading the archive in place (no
//                 second copy of it is made).
//
// Every figure is wall-clock time (sha256sum runs in a process of its own).
//
// The archive is kept in the system's temporary folder between runs
// ("tavik-update-bench"); delete it to make it again.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "base/file.hpp"
#include "platform/subprocess.hpp"
#include "update/archive.hpp"
#include "update/release.hpp"
#include "update/release_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr std::size_t kReleaseBytes = 50u << 20;

fs::path bench_root() { return fs::temp_directory_path() / "tavik-update-bench"; }

// A release archive whose engine is 50 MB of incompressible bytes.
const fs::path& archive() {
  static const fs::path path = [] {
    const fs::path root = bench_root();
    const fs::path out = root / "tavik-9.9.9-linux-x64.tar.gz";
    if (fs::exists(out)) return out;
    fs::create_directories(root / "src" / "tavik-9.9.9");
    std::mt19937_64 random(42);
    std::ofstream engine(root / "src" / "tavik-9.9.9" / "tavik", std::ios::binary);
    for (std::size_t i = 0; i < kReleaseBytes / 8; ++i) {
      auto v = random();
      engine.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    engine.close();
    auto made = platform::run_program("tar", {"-czf", out.string(), "-C", (root / "src").string(), "tavik-9.9.9"});
    if (!made || !made->status.success()) throw std::runtime_error("tar failed");
    return out;
  }();
  return path;
}

void stream_hash(benchmark::State& state) {
  const fs::path& file = archive();
  std::string chunk(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    update::Sha256Stream digest;
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
      digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    ::close(fd);
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(stream_hash)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void sha256sum(benchmark::State& state) {
  const fs::path& file = archive();
  for (auto _ : state) {
    auto out = platform::run_program("sha256sum", {file.string()});
    if (!out || !out->status.success()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void download(benchmark::State& state) {
  const fs::path& file = archive();
  const std::string name = file.filename().string();
  auto bytes = base::read_file(file);
  if (!bytes) {
    state.SkipWithError("reading the archive failed");
    return;
  }
  update::LatestRelease release;
  release.manifest.version = "9.9.9";
  update::FileMeta meta;
  {
    update::Sha256Stream digest;
    digest.update(*bytes);
    meta.sha256 = digest.finish_hex();
  }
  meta.size = bytes->size();
  release.manifest.files[name] = meta;
  tavik::testing::ReleaseServer feed;
  feed.put("/" + name, std::move(*bytes));
  ::setenv("TAVIK_RELEASES_URL", feed.url().c_str(), 1);
  const fs::path dest = bench_root() / "downloaded.tar.gz";
  for (auto _ : state) {
    if (auto got = update::download_release_file_from("", release, name, dest); !got)
      state.SkipWithError(got.error().display().c_str());
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(download)->Unit(benchmark::kMillisecond)->UseRealTime();

void stage(benchmark::State& state) {
  const fs::path& file = archive();
  const fs::path dest = bench_root() / "unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    if (auto x = update::extract_archive(file, dest, 1); !x) state.SkipWithError(x.error().display().c_str());
  }
  fs::remove_all(dest);
}
BENCHMARK(stage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
