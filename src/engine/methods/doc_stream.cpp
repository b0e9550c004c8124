#include "engine/methods/doc_stream.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

#include "proto/params.hpp"

namespace tavik::engine {
namespace {

using doc::SharedEntry;
using doc::TranscriptBaseline;
using doc::TranscriptFrame;

// One element of a known list: [entry id, entry sum].
struct KnownPair {
  static bool read(doc::BaselineEntry& out, const json::Node& v, json::Reader& r) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!v.is_array()) return r.invalid_type(v, kExpected);
    auto items = v.items();
    if (items.size() < 2)
      return r.fail("invalid length " + std::to_string(items.size()) + ", expected " + std::string(kExpected), &v);
    if (!json::Codec<std::string>::read(out.id, items[0], r)) return false;
    if (!json::Codec<std::uint64_t>::read(out.sum, items[1], r)) return false;
    if (items.size() > 2)
      return r.fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", &v);
    return true;
  }
  static void write(const doc::BaselineEntry& e, json::Writer& w) {
    w.begin_array();
    w.string(e.id);
    w.unsigned_integer(e.sum);
    w.end_array();
  }
};
using KnownList = json::ListCodec<doc::BaselineEntry, KnownPair>;

// A member that is there and not null.
const json::Node* given(const json::Node& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const json::Node* v = params.find(key);
  return v && !v->is_null() ? v : nullptr;
}

bool flag(const json::Node& params, std::string_view key) {
  const json::Node* v = params.is_object() ? params.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

const std::string* streamed_text(const doc::MessagePart& part) {
  if (const auto* t = std::get_if<doc::MessagePart::Text>(&part.value)) return &t->text;
  if (const auto* r = std::get_if<doc::MessagePart::Reasoning>(&part.value)) return &r->text;
  return nullptr;
}

void add_lengths(TranscriptBaseline& out, const doc::SessionMessageEntry& entry) {
  auto& parts = out[entry.id];
  for (const doc::MessagePart& part : entry.parts) {
    const std::string* text = streamed_text(part);
    parts.insert_or_assign(part.id(), text ? text->size() : 0);
  }
}

bool is_empty(const TranscriptFrame& frame) {
  const auto* delta = std::get_if<TranscriptFrame::Delta>(&frame.value);
  return delta && delta->upsert.empty() && delta->append.empty() && delta->remove.empty() && delta->parts.empty();
}

}  // namespace

std::expected<DocMessagesOptions, std::string> read_doc_messages_options(const json::Node& params) {
  DocMessagesOptions out;
  out.opening_tail = flag(params, "openingTail");
  out.part_patches = flag(params, "partPatches");
  if (const json::Node* window = given(params, "window")) {
    auto read = proto::read_params<doc::TranscriptWindow>(*window);
    if (!read) return std::unexpected(read.error().display());
    out.window = std::move(*read);
  }
  if (const json::Node* known = given(params, "known")) {
    auto read = json::read_value<std::vector<doc::BaselineEntry>, KnownList>(*known);
    if (!read) return std::unexpected(std::move(read.error().message));
    out.known = std::move(*read);
  }
  return out;
}

TranscriptBaseline part_lengths_of(std::span<const SharedEntry> entries) {
  TranscriptBaseline out;
  for (const SharedEntry& e : entries) add_lengths(out, *e);
  return out;
}

TranscriptBaseline part_lengths_of(std::span<const doc::SessionMessageEntry> entries) {
  TranscriptBaseline out;
  for (const doc::SessionMessageEntry& e : entries) add_lengths(out, e);
  return out;
}

TranscriptBaseline merge_baselines(const TranscriptBaseline& a, const TranscriptBaseline& b) {
  TranscriptBaseline out = a;
  for (const auto& [entry, parts] : b) {
    auto& merged = out[entry];
    for (const auto& [part, len] : parts) {
      auto [at, added] = merged.try_emplace(part, len);
      if (!added) at->second = std::max(at->second, len);
    }
  }
  return out;
}

std::uint64_t order_sum(std::span<const SharedEntry> entries) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto byte = [&hash](unsigned char b) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  };
  for (const SharedEntry& e : entries) {
    for (char c : e->id) byte(static_cast<unsigned char>(c));
    byte(0);
  }
  return hash;
}

namespace {

// The members that follow a frame's own keys, from "contextUsage" on.
void write_frame_tail(const DocFrame& frame, json::Writer& w) {
  w.key("contextUsage");
  json::write(frame.context_usage, w);
  if (frame.replay_baseline) {
    w.key("replayBaseline");
    w.begin_object();
    w.key("entries");
    json::write(*frame.replay_baseline, w);
    w.end_object();
  }
  if (frame.since_order_sum) {
    w.key("since");
    w.boolean(true);
    w.key("orderSum");
    w.unsigned_integer(*frame.since_order_sum);
  }
  if (frame.history_pending) {
    w.key("historyPending");
    w.boolean(true);
  }
  if (frame.window) {
    w.key("window");
    json::write(*frame.window, w);
  }
}

// A generous guess of the bytes an entry's JSON takes: the room a reset
// reserves, so that the frame is written in one buffer that never moves.
// Room reserved but not written costs no memory, so the guess errs large.
std::size_t room_for(const doc::SessionMessageEntry& entry) {
  std::size_t bytes = 256 + entry.id.size() + entry.device_id.size();
  for (const doc::MessagePart& part : entry.parts) {
    bytes += 128;
    part.visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (requires { p.text; }) bytes += p.text.size();
          if constexpr (std::is_same_v<P, doc::MessagePart::Tool>) bytes += 1024 + (p.output ? p.output->size() : 0);
          if constexpr (std::is_same_v<P, doc::MessagePart::Input>) bytes += 1024;
        });
  }
  return bytes + bytes / 4;
}

}  // namespace

std::string frame_text(const DocFrame& frame) {
  std::string out;
  if (frame.reset_entries) {
    // A published transcript's entries are most of a reset: the frame is
    // written into one buffer reserved up front, so that a long
    // transcript's text is never copied into a larger one.
    std::size_t room = 16;
    for (const SharedEntry& e : *frame.reset_entries) room += room_for(*e);
    out.reserve(room);
  }
  json::Writer w(out);
  w.begin_object();
  if (frame.reset_entries) {
    w.key("reset");
    w.begin_array();
    for (const SharedEntry& e : *frame.reset_entries) json::write(*e, w);
    w.end_array();
  } else {
    doc::write_frame_keys(frame.frame, w);
  }
  write_frame_tail(frame, w);
  w.end_object();
  return out;
}

LiveFrames::LiveFrames(bool part_patches, std::optional<LiveOpening> opening) : part_patches_(part_patches) {
  if (!opening) return;
  // An opening always leaves a list, if an empty one: the stream waits for
  // the next publication before its first pass.
  previous_ = opening->previous ? std::move(opening->previous)
                                : std::make_shared<const std::vector<SharedEntry>>();
  seen_baseline_ = std::move(opening->seen_baseline);
  subscriber_ = std::move(opening->subscriber);
  context_usage_ = std::move(opening->context_usage);
}

std::optional<DocFrame> LiveFrames::pass(SharedEntries entries, SharedBaseline baseline,
                                         std::optional<doc::ContextUsage> context_usage) {
  if (!entries) entries = std::make_shared<const std::vector<SharedEntry>>();
  DocFrame out;
  if (!previous_) {
    out.frame = TranscriptFrame{TranscriptFrame::Reset{}};
    out.reset_entries = entries;
    out.replay_baseline = part_lengths_of(*entries);
    // What the watcher holds is what the reset sent: worked out again from
    // its entries when a baseline needs it, rather than kept twice.
    subscriber_.clear();
    subscriber_from_ = entries;
  } else {
    out.frame = doc::diff_transcript(*previous_, *entries, part_patches_);
    if (baseline != seen_baseline_) {
      if (subscriber_from_) subscriber_ = part_lengths_of(*std::exchange(subscriber_from_, nullptr));
      out.replay_baseline = merge_baselines(baseline ? *baseline : TranscriptBaseline{}, subscriber_);
    }
  }
  previous_ = std::move(entries);
  seen_baseline_ = std::move(baseline);
  out.context_usage = std::move(context_usage);

  const bool reset = std::holds_alternative<TranscriptFrame::Reset>(out.frame.value);
  if (!reset && is_empty(out.frame) && out.context_usage == context_usage_ && !out.replay_baseline) return std::nullopt;
  context_usage_ = out.context_usage;
  return out;
}

std::optional<DocFrame> WindowFrames::pass(std::span<const SharedEntry> entries,
                                           std::optional<doc::ContextUsage> context_usage) {
  doc::SelectedWindow selected = doc::select_window(window_, entries);
  DocFrame out;
  out.frame = primed_ ? doc::diff_transcript(previous_, selected.entries, false) : doc::reset_frame(selected.entries);
  out.context_usage = std::move(context_usage);
  previous_.assign(selected.entries.begin(), selected.entries.end());
  primed_ = true;

  const bool reset = std::holds_alternative<TranscriptFrame::Reset>(out.frame.value);
  if (!reset && is_empty(out.frame) && info_ && *info_ == selected.info && out.context_usage == context_usage_)
    return std::nullopt;
  info_ = selected.info;
  context_usage_ = out.context_usage;
  out.window = std::move(selected.info);
  return out;
}

KnownOpening known_opening(std::span<const doc::BaselineEntry> known, std::span<const SharedEntry> entries,
                           std::optional<doc::ContextUsage> context_usage) {
  KnownOpening out;
  out.subscriber = part_lengths_of(entries);
  out.frame.frame = doc::diff_from_baseline(known, entries);
  if (const auto* delta = std::get_if<TranscriptFrame::Delta>(&out.frame.frame.value)) {
    TranscriptBaseline upserted;
    for (const doc::TranscriptUpsert& u : delta->upsert) add_lengths(upserted, u.entry);
    out.frame.replay_baseline = std::move(upserted);
  } else {
    out.frame.replay_baseline = out.subscriber;
  }
  out.frame.context_usage = std::move(context_usage);
  out.frame.since_order_sum = order_sum(entries);
  return out;
}

DocFrame tail_opening(std::vector<doc::SessionMessageEntry> tail, std::optional<doc::ContextUsage> context_usage) {
  DocFrame out;
  out.replay_baseline = part_lengths_of(tail);
  out.frame = TranscriptFrame{TranscriptFrame::Reset{std::move(tail)}};
  out.context_usage = std::move(context_usage);
  out.history_pending = true;
  return out;
}

}  // namespace tavik::engine
