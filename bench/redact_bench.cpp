// Redacting command output of 1, 4 and 16 MiB: the cost must grow with the
// length alone, whatever the shape of the words. Each hostile shape runs
// beside ordinary build output of the same size, in the same run.
//
//   plain/<MiB>          compiler and test-runner lines
//   commas/<MiB>         one word of "a," pieces
//   dashes/<MiB>         one word of "-," pieces (leading characters)
//   quotes/<MiB>         one word of quotes
//   pairs/<MiB>          one word of "a=" pieces
//   secrets/<MiB>        lines full of keys, tokens, URLs and headers
//   tail/<MiB>           the plain text redacted whole, keeping its last
//                        32 KiB, as the agent harness records it

#include <benchmark/benchmark.h>

#include <string>

#include "proto/agent.hpp"
#include "proto/redact.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

std::string shape(int kind, std::size_t size) {
  switch (kind) {
    case 0:
      return repeated(
          "   Compiling tavik-engine v0.1.0 (/home/me/src/tavik/src/engine/sessions/run_table.cpp:552:12)\n"
          "[ RUN      ] RunJournal.AppendsAndReadsBack ok 123 ms, exit code: 0\n",
          size);
    case 1: return repeated("a,", size);
    case 2: return repeated("-,", size);
    case 3: return repeated("'", size);
    case 4: return repeated("a=", size);
    default:
      return repeated(
          "password=hunter2 Authorization: Bearer abc.def token: \"xyz\" ghp_abcdefghijklmnop "
          "https://user:pass@example.com/a?b=1 --api-key hunter2 curl -u admin:pw\n",
          size);
  }
}

void redact(benchmark::State& state, int kind) {
  const std::string text = shape(kind, static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(tavik::proto::redact_command_output(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void redact_tail(benchmark::State& state) {
  const std::string text = shape(0, static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavik::proto::redact_command_output_tail(text, tavik::proto::kCommandOutputCap));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define TAVIK_REDACT_SIZES ->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(redact, plain, 0) TAVIK_REDACT_SIZES;
BENCHMARK_CAPTURE(redact, commas, 1) TAVIK_REDACT_SIZES;
BENCHMARK_CAPTURE(redact, dashes, 2) TAVIK_REDACT_SIZES;
BENCHMARK_CAPTURE(redact, quotes, 3) TAVIK_REDACT_SIZES;
BENCHMARK_CAPTURE(redact, pairs, 4) TAVIK_REDACT_SIZES;
BENCHMARK_CAPTURE(redact, secrets, 5) TAVIK_REDACT_SIZES;
BENCHMARK(redact_tail) TAVIK_REDACT_SIZES;

}  // namespace

BENCHMARK_MAIN();
