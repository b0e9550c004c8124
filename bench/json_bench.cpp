// Parse and write speed of the JSON facility beside Boost.JSON on the same
// input: a ~1 MiB transcript-like document (nested objects, long strings),
// the same kind of document at ~64 MiB (the size of a long chat's first
// frame), and a stream of small RPC frames. Also reports the buffered tree's
// size next to the input's. BM_ReadLargeFrame reads the large document as
// the RPC client reads a frame's value: parsed, then with repeated keys
// merged.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace json = tavik::json;

namespace {

// Appends whole words until at least `length` bytes are there, so the result overshoots by up to
// one word and its separator; a length of 0 gives an empty string. The count is taken before JSON
// escaping. Quotes, backslashes, newlines and two-byte UTF-8 letters are mixed in, so the strings
// can't be handled as plain ASCII runs with nothing to escape.
std::string sentence(std::mt19937& rng, std::size_t length) {
  static constexpr std::string_view kWords[] = {
      "the",   "engine",  "reads", "a",  "file", "then", "writes", "patch", "to", "src/main.cpp",
      "tests", "passed",  "error:", "é", "\"quoted\"", "line\\n", "über", "42", "and", "commit"};
  std::string out;
  while (out.size() < length) {
    out += kWords[rng() % std::size(kWords)];
    out += (rng() % 11 == 0) ? "\n" : " ";
  }
  return out;
}

// A chat transcript: messages with parts, tool calls with input objects and
// long outputs, about `target` bytes of compact JSON.
std::string transcript(std::size_t target) {
  // The fixed seed, with `%` on the raw output in place of a library distribution, yields the same
  // document on each run, so figures from different runs compare.
  std::mt19937 rng(7);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("chatId");
  w.string("chat-0c8f5a3e");
  w.key("messages");
  w.begin_array();
  // The size is tested only between messages, which relies on the writer appending to `out` as it
  // goes. The text therefore ends past `target` by up to one message plus the closing brackets.
  for (int i = 0; out.size() < target; ++i) {
    w.begin_object();
    w.key("id");
    w.string("msg-" + std::to_string(i));
    w.key("role");
    w.string(i % 2 ? "assistant" : "user");
    w.key("createdAt");
    // The index is widened before the multiplication, so the product is computed in 64 bits.
    // Message 2 gets 1700000002750.
    w.unsigned_integer(1700000000000ull + static_cast<std::uint64_t>(i) * 1375);
    w.key("parts");
    w.begin_array();
    w.begin_object();
    w.key("kind");
    w.string("text");
    w.key("text");
    w.string(sentence(rng, 200 + rng() % 1200));
    w.end_object();
    // Messages 0, 3, 6 and so on carry a tool part. As roles alternate by parity, these fall to
    // "user" and "assistant" in turn.
    if (i % 3 == 0) {
      w.begin_object();
      w.key("kind");
      w.string("tool");
      w.key("call");
      w.begin_object();
      w.key("kind");
      w.string("shell");
      w.key("input");
      w.begin_object();
      w.key("command");
      w.string("cargo test --workspace");
      w.key("timeout");
      w.unsigned_integer(120);
      w.end_object();
      w.key("output");
      w.string(sentence(rng, 500 + rng() % 2500));
      w.key("exitCode");
      // Gives -1, 0 or 1. The cast comes before the addition because the generator's result is
      // unsigned and would make the sum unsigned too.
      w.integer(-1 + static_cast<int>(rng() % 3));
      w.key("durationSecs");
      // Dividing by 7 mostly gives fractions that don't terminate, so number conversion has
      // full-precision doubles to handle; `usedFraction` below holds plain thousandths from 0 to
      // 0.999.
      w.number(0.25 + (rng() % 10000) / 7.0);
      w.end_object();
      w.key("isError");
      w.boolean(false);
      w.end_object();
    }
    w.end_array();
    w.key("usage");
    w.begin_object();
    w.key("input");
    w.unsigned_integer(rng() % 100000);
    w.key("output");
    w.unsigned_integer(rng() % 4000);
    w.key("usedFraction");
    w.number((rng() % 1000) / 1000.0);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Small RPC frames, one per line.
std::vector<std::string> frames(std::size_t count) {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string f;
    json::Writer w(f);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(i);
    w.key("method");
    // Both methods get the same `params` members, which lets BM_ParseFramesIntoRecords read every
    // frame as QueueMessageParams, whatever its method.
    w.string(i % 2 ? "QueueMessage" : "WatchChats");
    w.key("params");
    w.begin_object();
    w.key("chatId");
    w.string("chat-" + std::to_string(rng() % 1000));
    w.key("text");
    w.string(sentence(rng, 20 + rng() % 100));
    w.key("holdForTurnEnd");
    w.boolean(rng() % 2);
    w.end_object();
    w.end_object();
    out.push_back(std::move(f));
  }
  return out;
}

// Built on the first call and then shared. Callers fetch it before their timing loop, so
// generating it is not measured.
const std::string& document() {
  static const std::string doc = transcript(1 << 20);
  return doc;
}

const std::string& large_document() {
  static const std::string doc = transcript(64 << 20);
  return doc;
}

const std::vector<std::string>& frame_list() {
  static const std::vector<std::string> list = frames(4096);
  return list;
}

// Bytes in one pass over the list. The frame benchmarks go through the whole list in each
// iteration, so this is their byte count per iteration.
std::size_t total_size(const std::vector<std::string>& list) {
  std::size_t n = 0;
  for (const auto& f : list) n += f.size();
  return n;
}

void BM_ParseTranscript(benchmark::State& state) {
  const std::string& doc = document();
  std::size_t tree = 0;
  for (auto _ : state) {
    // The tree is also destroyed at the end of each iteration, so the time covers parsing and
    // freeing, here and in the Boost counterpart.
    auto v = json::parse(doc);
    tree = v->storage_bytes();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_bytes"] = static_cast<double>(doc.size());
  state.counters["tree_bytes"] = static_cast<double>(tree);
  // A value of 3 would mean the tree takes three times the bytes of the text it came from.
  state.counters["tree_over_input"] = static_cast<double>(tree) / static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseTranscript);

void BM_ParseTranscriptBoost(benchmark::State& state) {
  const std::string& doc = document();
  boost::json::parse_options opt;
  // The transcript nests seven levels deep (root, messages, message, parts, part, call, input),
  // well within this limit.
  opt.max_depth = 128;
  for (auto _ : state) {
    auto v = boost::json::parse(doc, {}, opt);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseTranscriptBoost);

void BM_ParseLargeTranscript(benchmark::State& state) {
  const std::string& doc = large_document();
  std::size_t tree = 0;
  for (auto _ : state) {
    auto v = json::parse(doc);
    tree = v->storage_bytes();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_bytes"] = static_cast<double>(doc.size());
  state.counters["tree_over_input"] = static_cast<double>(tree) / static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseLargeTranscript)->Unit(benchmark::kMillisecond);

void BM_ParseLargeTranscriptBoost(benchmark::State& state) {
  const std::string& doc = large_document();
  boost::json::parse_options opt;
  opt.max_depth = 128;
  for (auto _ : state) {
    auto v = boost::json::parse(doc, {}, opt);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseLargeTranscriptBoost)->Unit(benchmark::kMillisecond);

void BM_ReadLargeFrame(benchmark::State& state) {
  const std::string& doc = large_document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    // The generated document repeats no key within an object, so this measures the merge pass when
    // it has nothing to merge. The gap to BM_ParseLargeTranscript is the cost of that pass.
    json::Value merged = json::Value::merged_within(*v, **v);
    benchmark::DoNotOptimize(merged);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadLargeFrame)->Unit(benchmark::kMillisecond);

void BM_WriteTranscript(benchmark::State& state) {
  const std::string& doc = document();
  auto v = json::parse(doc);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later iterations write into memory already
    // allocated. The Boost counterpart receives a new string from each `serialize` call.
    out.clear();
    json::Writer w(out);
    w.value(**v);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, not those of the parsed input; each library is rated on its own
  // output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteTranscript);

void BM_WriteTranscriptBoost(benchmark::State& state) {
  auto v = boost::json::parse(document());
  std::string out;
  for (auto _ : state) {
    out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteTranscriptBoost);

// The reported time is for all 4096 frames: 4.096 ms would be 1 µs a frame.
void BM_ParseFrames(benchmark::State& state) {
  const auto& list = frame_list();
  for (auto _ : state)
    for (const auto& f : list) {
      auto v = json::parse(f);
      benchmark::DoNotOptimize(v);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(list)));
}
BENCHMARK(BM_ParseFrames);

void BM_ParseFramesBoost(benchmark::State& state) {
  const auto& list = frame_list();
  for (auto _ : state)
    for (const auto& f : list) {
      auto v = boost::json::parse(f);
      benchmark::DoNotOptimize(v);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(list)));
}
BENCHMARK(BM_ParseFramesBoost);

// A frame's params read into a record, as the RPC layer does.
struct QueueMessageParams {
  std::string chat_id;
  std::string text;
  bool hold_for_turn_end = false;
  // A name before `::` is looked up among namespaces and types only, so this member called `json`
  // doesn't hide the namespace. The key strings must match those written by `frames`.
  static constexpr auto json = json::record<QueueMessageParams>(
      "QueueMessageParams", json::field<&QueueMessageParams::chat_id>("chatId"),
      json::field<&QueueMessageParams::text>("text"),
      json::field<&QueueMessageParams::hold_for_turn_end>("holdForTurnEnd", json::defaulted, json::omitted_when_false));
};

void BM_ParseFramesIntoRecords(benchmark::State& state) {
  const auto& list = frame_list();
  for (auto _ : state)
    for (const auto& f : list) {
      auto v = json::parse(f);
      // Needs `params` in every frame. The time beyond BM_ParseFrames is this lookup and the
      // conversion to a record.
      auto p = json::read_value<QueueMessageParams>(*(*v)->find("params"));
      benchmark::DoNotOptimize(p);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(list)));
}
BENCHMARK(BM_ParseFramesIntoRecords);

void BM_WriteFrames(benchmark::State& state) {
  const auto& list = frame_list();
  std::vector<json::Value> values;
  // Parsing happens once, before the loop, so only writing is timed.
  for (const auto& f : list) values.push_back(*json::parse(f));
  std::string out;
  for (auto _ : state)
    for (const auto& v : values) {
      out.clear();
      json::Writer w(out);
      w.value(*v);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(list)));
}
BENCHMARK(BM_WriteFrames);

void BM_WriteFramesBoost(benchmark::State& state) {
  const auto& list = frame_list();
  std::vector<boost::json::value> values;
  for (const auto& f : list) values.push_back(boost::json::parse(f));
  for (auto _ : state)
    for (const auto& v : values) {
      auto out = boost::json::serialize(v);
      benchmark::DoNotOptimize(out.data());
    }
  // Both frame writers are rated on the input's size, so their rates share one byte count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(list)));
}
BENCHMARK(BM_WriteFramesBoost);

}  // namespace

// Documents are built on first use, so a filter that leaves out the large benchmarks also avoids
// generating the 64 MiB text.
BENCHMARK_MAIN();
