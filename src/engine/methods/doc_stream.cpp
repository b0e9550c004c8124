#include "engine/methods/doc_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/slices.hpp"
#include "base/utf8.hpp"
#include "proto/params.hpp"
#include "rpc/service.hpp"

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

// The places of a transcript's entries in the byte order of their ids, the
// order a map of them holds them in, and whether an id is there twice.
// Sorted by their first eight bytes taken as one number, the rest of two
// ids compared only where those are the same: the ids' bytes are read once
// each rather than at every comparison.
struct IdOrder {
  std::vector<std::uint32_t> rank;  // by entry: its place in the order
  bool repeats = false;
};

IdOrder id_order(const doc::TranscriptEntries& entries) {
  struct Key {
    std::uint64_t head;  // the first eight bytes, big end first, zeros past the end
    std::uint32_t at;
  };
  const std::size_t n = entries.size();
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = entries.id(i);
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k)
      head = head << 8 | (k < id.size() ? static_cast<unsigned char>(id[k]) : 0u);
    keys[i] = Key{head, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const auto by_id = entries.id(a.at) <=> entries.id(b.at);
    return by_id != 0 ? by_id < 0 : a.at < b.at;
  });
  IdOrder out;
  out.rank.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    out.rank[keys[r].at] = static_cast<std::uint32_t>(r);
    if (r > 0 && keys[r].head == keys[r - 1].head && entries.id(keys[r].at) == entries.id(keys[r - 1].at))
      out.repeats = true;
  }
  return out;
}

// The replay baseline of a long reset's entries, gathered as each entry is
// written: the object part_lengths_of gives, with each entry's part lengths
// written as JSON text into one buffer, beside a view of its id (the
// caller's, alive until the baseline is written) instead of in the map. A
// transcript that repeats an id is gathered in the map, which merges the
// repeats as it always has. Given the entries' order of ids, each entry's
// lengths go straight to its place in it; else they are sorted by id when
// written.
class BaselineText {
 public:
  BaselineText(bool repeated_ids, std::size_t entries) : repeated_(repeated_ids) {
    if (!repeated_) gathered_.reserve(entries);
  }
  explicit BaselineText(IdOrder order) : repeated_(order.repeats) {
    if (repeated_) return;
    rank_ = std::move(order.rank);
    gathered_.assign(rank_.size(), Gathered{{}, 0, kAbsent});
    sorted_ = true;
  }
  // The lengths of entry `at` (its place in the transcript), whose id is `id`.
  void add(std::size_t at, std::string_view id, const doc::SessionMessageEntry& entry) {
    if (repeated_) return add_lengths(merged_, entry);
    lengths_.clear();
    for (const doc::MessagePart& part : entry.parts) {
      const std::string* text = streamed_text(part);
      lengths_.emplace_back(part.id(), text ? text->size() : 0);
    }
    add_gathered(at, id);
  }
  // The same from each part's id and length, as an entry written straight
  // from the document gives them.
  void add(std::size_t at, std::string_view id,
           std::span<const std::pair<std::string, std::uint64_t>> parts) {
    if (repeated_) {
      auto& merged = merged_[std::string(id)];
      for (const auto& [part, length] : parts) merged.insert_or_assign(part, length);
      return;
    }
    lengths_.clear();
    for (const auto& [part, length] : parts) lengths_.emplace_back(part, length);
    add_gathered(at, id);
  }
  // Whether `write_some` can write it (else only `write`).
  bool in_pieces() const { return !repeated_; }
  // Writes the baseline's entries object, in the order of their ids.
  void write(json::Writer& w) {
    if (repeated_) return json::write(merged_, w);
    std::string text;
    write_some(text, SIZE_MAX);
    w.value_text(text);
  }
  // The same text (in pieces only), appended to `out` until it reaches
  // `full` bytes; true once all of it is written.
  bool write_some(std::string& out, std::size_t full) {
    sort();
    if (next_ == 0) out.push_back('{');
    for (; next_ < gathered_.size() && out.size() < full; ++next_) {
      const Gathered& g = gathered_[next_];
      if (g.len == kAbsent) continue;
      if (written_++ > 0) out.push_back(',');
      json::append_string(out, g.id);
      out.push_back(':');
      out.append(parts_, g.at, g.len);
    }
    if (next_ < gathered_.size()) return false;
    out.push_back('}');
    return true;
  }

 private:
  struct Gathered {
    std::string_view id;
    std::uint32_t at, len;  // its part lengths in `parts_`
  };
  // The length of a place in the order no entry was written to.
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  // Adds the part lengths in `lengths_` under `id`. The map's form: part
  // ids in byte order, the last of a repeated id kept.
  void add_gathered(std::size_t entry_at, std::string_view id) {
    // Most entries have a few parts: sorted in place, repeats kept in order.
    const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (lengths_.size() > 32) {
      std::stable_sort(lengths_.begin(), lengths_.end(), before);
    } else {
      for (std::size_t i = 1; i < lengths_.size(); ++i) {
        const auto part = lengths_[i];
        std::size_t j = i;
        for (; j > 0 && before(part, lengths_[j - 1]); --j) lengths_[j] = lengths_[j - 1];
        lengths_[j] = part;
      }
    }
    const std::size_t at = parts_.size();
    json::Writer w(parts_);
    w.begin_object();
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
      if (i + 1 < lengths_.size() && lengths_[i + 1].first == lengths_[i].first) continue;
      w.key(lengths_[i].first);
      w.unsigned_integer(lengths_[i].second);
    }
    w.end_object();
    const Gathered g{id, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(parts_.size() - at)};
    if (rank_.empty())
      gathered_.push_back(g);
    else
      gathered_[rank_[entry_at]] = g;
  }
  void sort() {
    if (sorted_) return;
    std::sort(gathered_.begin(), gathered_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    sorted_ = true;
  }
  bool repeated_;
  bool sorted_ = false;
  std::size_t next_ = 0;             // of `gathered_`, by `write_some`
  std::size_t written_ = 0;          // entries written by `write_some`
  std::vector<std::uint32_t> rank_;  // by entry: its place in `gathered_`, when given the order
  std::vector<Gathered> gathered_;
  std::string parts_;
  std::vector<std::pair<std::string_view, std::uint64_t>> lengths_;  // of the entry being added
  TranscriptBaseline merged_;
};

bool repeats_an_id(const doc::TranscriptEntries& entries) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!seen.insert(entries.id(i)).second) return true;
  return false;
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

TranscriptBaseline part_lengths_of(const doc::TranscriptEntries& entries) {
  TranscriptBaseline out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (SharedEntry e = entries.at(i)) add_lengths(out, *e);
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

namespace {

// FNV-1a over the `n` ids `id_at` gives, each followed by a zero byte.
template <class IdAt>
std::uint64_t order_sum_of(std::size_t n, IdAt id_at) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto byte = [&hash](unsigned char b) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (char c : id_at(i)) byte(static_cast<unsigned char>(c));
    byte(0);
  }
  return hash;
}

}  // namespace

std::uint64_t order_sum(std::span<const SharedEntry> entries) {
  return order_sum_of(entries.size(), [&](std::size_t i) -> std::string_view { return entries[i]->id; });
}

std::uint64_t order_sum(const doc::TranscriptEntries& entries) {
  return order_sum_of(entries.size(), [&](std::size_t i) { return entries.id(i); });
}

namespace {

// The members that follow a frame's own keys, from "contextUsage" on;
// `baseline` is the replay baseline (the frame's own unless worked out from
// its entries). With `worked_out_at`, a worked-out baseline is left for the
// caller to write in pieces: "{}" stands in its place, at that offset.
void write_frame_tail(const DocFrame& frame, const TranscriptBaseline* baseline, json::Writer& w,
                      BaselineText* worked_out = nullptr, std::size_t* worked_out_at = nullptr) {
  w.key("contextUsage");
  json::write(frame.context_usage, w);
  if (baseline || worked_out) {
    w.key("replayBaseline");
    w.begin_object();
    w.key("entries");
    if (worked_out && worked_out_at) {
      w.begin_object();
      *worked_out_at = w.out().size() - 1;
      w.end_object();
    } else if (worked_out) {
      worked_out->write(w);
    } else {
      json::write(*baseline, w);
    }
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
  std::vector<SharedEntry> reset;
  std::optional<BaselineText> worked_out;
  if (frame.reset_entries) {
    // A published transcript's entries are most of a reset: the frame is
    // written into one buffer reserved up front, so that a long
    // transcript's text is never copied into a larger one.
    reset = frame.reset_entries->load_all();
    std::size_t room = 16;
    for (const SharedEntry& e : reset) room += room_for(*e);
    out.reserve(room);
    if (frame.baseline_of_reset) {
      worked_out.emplace(repeats_an_id(*frame.reset_entries), reset.size());
      for (std::size_t i = 0; i < reset.size(); ++i) worked_out->add(i, reset[i]->id, *reset[i]);
    }
  }
  json::Writer w(out);
  w.begin_object();
  if (frame.reset_entries) {
    w.key("reset");
    w.begin_array();
    for (const SharedEntry& e : reset) json::write(*e, w);
    w.end_array();
  } else {
    doc::write_frame_keys(frame.frame, w);
  }
  write_frame_tail(frame, frame.replay_baseline ? &*frame.replay_baseline : nullptr, w,
                   worked_out ? &*worked_out : nullptr);
  w.end_object();
  return out;
}

namespace {

// A reset whose entries are its own (a window's, or a diff that came out
// larger than the list), else null.
const std::vector<doc::SessionMessageEntry>* own_reset(const DocFrame& frame) {
  if (frame.reset_entries) return nullptr;
  const auto* reset = std::get_if<TranscriptFrame::Reset>(&frame.frame.value);
  return reset ? &reset->reset : nullptr;
}

// Resets of fewer entries are written whole: one page would hold them.
constexpr std::size_t kPagedEntries = 256;

// Writes a reset frame's text a page at a time, exactly as frame_text
// writes it whole: its entries, cut between two of them once a page has its
// length, then the members after them. Entries the document holds settled
// go from it straight into the page, a page's worth with it locked once,
// never built as entries; past the first page, the next few pages' worth
// at once, each on a thread of its own (the writer's, and helpers of the
// frame's own), with the document locked once for them all. The kept
// entries, and those folded with their continuations, are written from
// their entries. The members after the
// list (the replay baseline, mostly)
// are written as text when the pages are made, on the stream's thread, and
// the baseline's map let go of there: the pages are written, and dropped,
// on the connection's writer, and an allocator with a heap per thread keeps
// what one thread frees of another's many small blocks until that other
// thread allocates again. What a page holds is UTF-8 before it goes: the
// settled entries are by the way they are written (the document's texts
// always are, and their other strings and keys are checked as they are
// walked); the rest, entries written from their records and the members
// after the list, is checked as it is written. The transcript's strings
// always are UTF-8, so text that is not means a fault, and ends the
// connection rather than send it.
class ResetPages final : public rpc::ItemPages {
 public:
  explicit ResetPages(DocFrame frame) : frame_(std::move(frame)), owned_(own_reset(frame_)) {
    if (frame_.baseline_of_reset && frame_.reset_entries) {
      baseline_.emplace(id_order(*frame_.reset_entries));
    } else {
      write_tail(frame_.replay_baseline ? &*frame_.replay_baseline : nullptr);
      frame_.replay_baseline.reset();
    }
  }

  std::expected<bool, std::string> next_page(std::string& out) override {
    const std::size_t from = out.size();
    const std::size_t full = from + rpc::kItemPage;
    if (step_ == Step::Start) {
      out.append(R"({"reset":[)");
      step_ = Step::Entries;
    }
    if (step_ == Step::Entries) {
      const std::size_t count = owned_ ? owned_->size() : frame_.reset_entries->size();
      while (next_ < count && out.size() < full) {
        if (!ahead_.empty() && ahead_.front().taken && next_ == ahead_.front().end) {
          spare(ahead_.front());
          ahead_.pop_front();
          continue;
        }
        if (!owned_ && ahead_.empty()) write_ahead(count);
        if (!ahead_.empty() && !ahead_.front().taken) {
          take(ahead_.front(), out);
          if (next_ == ahead_.front().end) {
            spare(ahead_.front());
            ahead_.pop_front();
            break;  // a run is about a page
          }
        }
        // Up to where the next run written ahead starts, the entries are
        // written here.
        const std::size_t until = ahead_.empty() ? count : ahead_.front().end;
        if (!owned_) {
          // Settled entries go from the document straight into the page.
          next_ = frame_.reset_entries->read_settled(
              next_, until, [&](std::size_t i, const crdt::DeepReader& doc, const crdt::ContainerID& map) {
                if (out.size() >= full) return false;
                const std::size_t at = out.size();
                if (written_ > 0) out.push_back(',');
                if (!direct_.write(doc, map, out)) {
                  out.resize(at);
                  return false;
                }
                ++written_;
                entry_bytes_ += out.size() - at;
                if (baseline_) baseline_->add(i, frame_.reset_entries->id(i), direct_.part_lengths());
                return true;
              });
          if (next_ == until || out.size() >= full) continue;
        }
        // Any other entry is read by itself. One read again that no longer
        // reads is left out, as a full read of the transcript leaves it out.
        const std::size_t i = next_++;
        SharedEntry read;
        if (!owned_ && !(read = frame_.reset_entries->at(i))) continue;
        const doc::SessionMessageEntry& entry = owned_ ? (*owned_)[i] : *read;
        const std::size_t before = out.size();
        if (written_++ > 0) out.push_back(',');
        const std::size_t at = out.size();
        json::Writer w(out);
        json::write(entry, w);
        entry_bytes_ += out.size() - before;
        if (!base::is_valid_utf8(std::string_view(out).substr(at))) return not_utf8();
        if (baseline_) baseline_->add(i, frame_.reset_entries->id(i), entry);
      }
      if (next_ == count) {
        out.push_back(']');
        step_ = Step::Tail;
        if (baseline_) {
          write_tail(nullptr, &*baseline_);
          if (baseline_at_ == std::string::npos) baseline_.reset();
        }
      }
    }
    const std::size_t tail_from = out.size();
    while (step_ == Step::Tail && out.size() < full) {
      // Up to the baseline still to be written in its place, if one is.
      const std::size_t until = baseline_ ? baseline_at_ : tail_.size();
      // Cut between two characters, so that each page is UTF-8 by itself.
      std::size_t end = std::min(until, tail_at_ + (full - out.size()));
      while (end < until && (static_cast<unsigned char>(tail_[end]) & 0xC0) == 0x80) --end;
      out.append(tail_, tail_at_, end - tail_at_);
      tail_at_ = end;
      if (tail_at_ < until) break;
      if (!baseline_) {
        step_ = Step::Done;
      } else if (baseline_->write_some(out, full)) {
        baseline_.reset();
        tail_at_ += 2;  // past the "{}" that stood in for it
      }
    }
    if (!base::is_valid_utf8(std::string_view(out).substr(tail_from))) return not_utf8();
    return step_ != Step::Done;
  }

 private:
  enum class Step { Start, Entries, Tail, Done };

  // A run of settled entries written ahead: the text of those from `begin`
  // up to where it stopped, each after a comma, and their part lengths.
  // The entries from there to `end` (one that is not settled, or does not
  // read straight from the document, and those after it) are written as
  // any other, when the page gets there.
  struct RunText {
    std::size_t begin = 0, stopped = 0, end = 0;
    bool taken = false;  // its text is in a page
    std::string text;
    std::vector<std::pair<std::string, std::uint64_t>> lengths;
    std::vector<std::uint32_t> lengths_at;  // by entry written: where its lengths start in `lengths`
  };

  // Writes the next settled entries ahead, a run of about a page for each
  // of a few threads (this one and helpers of the frame's own), with the
  // document locked once for them: a long reset's pages then take the time
  // of about one each. The first page is written here alone, and tells how
  // long an entry's text runs; with one core, or once what is left fits a
  // page, nothing is written ahead (and that is found out once).
  void write_ahead(std::size_t count) {
    if (ahead_over_ || written_ == 0 || next_ >= count) return;
    const std::size_t threads = std::min(base::kMostSlices, base::usable_cores());
    if (threads < 2) {
      ahead_over_ = true;
      return;
    }
    const std::size_t per_entry = std::max<std::size_t>(1, entry_bytes_ / written_);
    const std::size_t per_run = std::max<std::size_t>(1, rpc::kItemPage / per_entry);
    for (std::size_t at = next_; at < count && ahead_.size() < threads; at += per_run) {
      RunText& run = ahead_.emplace_back();
      if (!spares_.empty()) {
        run = std::move(spares_.back());
        spares_.pop_back();
      }
      run.begin = run.stopped = at;
      run.end = std::min(count, at + per_run);
      run.text.reserve(rpc::kItemPage + rpc::kItemPage / 4);
    }
    if (ahead_.size() < 2) {
      // What is left fits one run, and only gets shorter.
      spare(ahead_.front());
      ahead_.clear();
      ahead_over_ = true;
      return;
    }
    if (writers_.size() < ahead_.size()) writers_.resize(ahead_.size());
    if (!helpers_) {
      try {
        helpers_.emplace(threads - 1);
      } catch (const std::system_error&) {
        // No threads to be had: this one writes every run.
      }
    }
    const bool lengths = baseline_.has_value();
    const auto write_run = [&](std::size_t r, const crdt::DeepReader& doc) {
      RunText& run = ahead_[r];
      doc::EntryTextWriter& writer = writers_[r];
      run.stopped = frame_.reset_entries->read_settled_in(
          doc, run.begin, run.end,
          [&](std::size_t, const crdt::DeepReader& in, const crdt::ContainerID& map) {
            const std::size_t at = run.text.size();
            run.text.push_back(',');
            if (!writer.write(in, map, run.text)) {
              run.text.resize(at);
              return false;
            }
            if (lengths) {
              run.lengths_at.push_back(static_cast<std::uint32_t>(run.lengths.size()));
              for (const auto& part : writer.part_lengths()) run.lengths.push_back(part);
            }
            return true;
          });
    };
    (void)frame_.reset_entries->with_document([&](const crdt::DeepReader& doc) {
      std::latch done(static_cast<std::ptrdiff_t>(ahead_.size() - 1));
      for (std::size_t r = 1; r < ahead_.size(); ++r) {
        if (helpers_) {
          boost::asio::post(*helpers_, [&, r] {
            write_run(r, doc);
            done.count_down();
          });
        } else {
          write_run(r, doc);
          done.count_down();
        }
      }
      write_run(0, doc);
      done.wait();
    });
  }

  // Puts a run's text in the page, and its entries in the baseline. Runs
  // are written after the first page, so each of their entries follows
  // another, after its comma.
  void take(RunText& run, std::string& out) {
    run.taken = true;
    out.append(run.text);
    entry_bytes_ += run.text.size();
    for (std::size_t i = run.begin; i < run.stopped; ++i) {
      ++written_;
      if (!baseline_) continue;
      const std::size_t k = i - run.begin;
      const std::size_t last = k + 1 < run.lengths_at.size() ? run.lengths_at[k + 1] : run.lengths.size();
      baseline_->add(i, frame_.reset_entries->id(i),
                     std::span(run.lengths).subspan(run.lengths_at[k], last - run.lengths_at[k]));
    }
    next_ = run.stopped;
  }

  // A run's room, kept for the next.
  void spare(RunText& run) {
    run.text.clear();
    run.lengths.clear();
    run.lengths_at.clear();
    run.taken = false;
    spares_.push_back(std::move(run));
  }

  static std::unexpected<std::string> not_utf8() {
    return std::unexpected(std::string("a transcript frame is not valid UTF-8"));
  }

  // The members after the list, as frame_text writes them: an object of
  // them whose opening brace becomes the comma after the list.
  void write_tail(const TranscriptBaseline* baseline, BaselineText* worked_out = nullptr) {
    json::Writer w(tail_);
    w.begin_object();
    write_frame_tail(frame_, baseline, w, worked_out,
                     worked_out && worked_out->in_pieces() ? &baseline_at_ : nullptr);
    w.end_object();
    tail_.front() = ',';
  }

  DocFrame frame_;  // without its replay baseline
  const std::vector<doc::SessionMessageEntry>* owned_;  // in `frame_`, when its entries are its own
  std::string tail_;  // what follows the entries: ",\"contextUsage\":...}"
  std::optional<BaselineText> baseline_;  // worked out from the entries written, when the frame's is
  Step step_ = Step::Start;
  std::size_t next_ = 0;     // the next entry to write
  std::size_t written_ = 0;  // entries written
  doc::EntryTextWriter direct_;  // writes the settled entries
  std::size_t entry_bytes_ = 0;  // of the entries' text written, commas included
  std::deque<RunText> ahead_;    // written ahead, in order
  bool ahead_over_ = false;      // nothing more is written ahead: one core, or what is left fits one run
  std::vector<RunText> spares_;  // the room of runs taken
  std::vector<doc::EntryTextWriter> writers_;  // one for each run written ahead at once
  // Declared last: stopped, and waited for, first.
  std::optional<boost::asio::thread_pool> helpers_;
  std::size_t tail_at_ = 0;  // what of `tail_` is written
  // Where in `tail_` the worked-out baseline goes, written in pieces.
  std::size_t baseline_at_ = std::string::npos;
};

}  // namespace

bool paged(const DocFrame& frame) {
  if (frame.reset_entries) return frame.reset_entries->size() >= kPagedEntries;
  const auto* owned = own_reset(frame);
  return owned && owned->size() >= kPagedEntries;
}

std::unique_ptr<rpc::ItemPages> frame_pages(DocFrame frame) {
  return std::make_unique<ResetPages>(std::move(frame));
}

LiveFrames::LiveFrames(bool part_patches, std::optional<LiveOpening> opening) : part_patches_(part_patches) {
  if (!opening) return;
  // An opening always leaves a list, if an empty one: the stream waits for
  // the next publication before its first pass.
  previous_ = opening->previous ? std::move(opening->previous) : std::make_shared<const doc::TranscriptEntries>();
  seen_baseline_ = std::move(opening->seen_baseline);
  subscriber_ = std::move(opening->subscriber);
  context_usage_ = std::move(opening->context_usage);
}

std::optional<DocFrame> LiveFrames::pass(SharedEntries entries, SharedBaseline baseline,
                                         std::optional<doc::ContextUsage> context_usage) {
  if (!entries) entries = std::make_shared<const doc::TranscriptEntries>();
  DocFrame out;
  if (!previous_) {
    out.frame = TranscriptFrame{TranscriptFrame::Reset{}};
    out.reset_entries = entries;
    // A long reset's baseline is worked out as its pages are written.
    if (entries->size() >= kPagedEntries)
      out.baseline_of_reset = true;
    else
      out.replay_baseline = part_lengths_of(*entries);
    // What the watcher holds is what the reset sent: worked out again from
    // its entries when a baseline needs it, rather than kept twice.
    subscriber_.clear();
    subscriber_from_ = entries;
  } else {
    if (auto delta = doc::diff_published(*previous_, *entries, part_patches_)) {
      out.frame = TranscriptFrame{std::move(*delta)};
    } else {
      out.frame = TranscriptFrame{TranscriptFrame::Reset{}};
      out.reset_entries = entries;
    }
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

std::optional<DocFrame> WindowFrames::pass(const doc::TranscriptEntries& entries,
                                           std::optional<doc::ContextUsage> context_usage) {
  // The window as select_window takes it, from the entries' heads: only the
  // window's entries, and the newest that asks for input, are read, and an
  // entry the previous window read is used again while unchanged.
  const std::uint64_t n = entries.size();
  const auto [start, end] =
      doc::window_range(window_, n, [&](std::uint64_t i) { return entries.id(static_cast<std::size_t>(i)); });
  std::vector<SharedEntry> selected;
  std::vector<doc::EntryReading> listed;
  selected.reserve(end - start);
  listed.reserve(end - start);
  std::unordered_map<const doc::EntryHead*, std::size_t> before;
  for (std::size_t k = 0; k < previous_listed_.size(); ++k) before.emplace(previous_listed_[k].head.get(), k);
  for (std::uint64_t i = start; i < end; ++i) {
    const doc::ListedEntry& e = entries.listed(i);
    SharedEntry read;
    if (auto it = before.find(e.head.get());
        it != before.end() && entries.same_reading(i, previous_listed_[it->second]))
      read = previous_[it->second];
    if (!read) read = entries.at(i);
    if (!read) continue;
    selected.push_back(std::move(read));
    listed.push_back(entries.reading(i));
  }
  doc::TranscriptWindowInfo info;
  info.total = n;
  info.start = start;
  for (std::uint64_t i = n; i-- > 0 && !info.pending_input;) {
    bool open = entries.listed(i).head->open_input;
    for (const doc::SharedHead& more : entries.folded(i)) open = open || more->open_input;
    if (!open) continue;
    if (const SharedEntry read = entries.at(i)) info.pending_input = doc::pending_input_of(*read);
  }

  DocFrame out;
  out.frame = primed_ ? doc::diff_transcript(previous_, selected, false) : doc::reset_frame(selected);
  out.context_usage = std::move(context_usage);
  previous_ = std::move(selected);
  previous_listed_ = std::move(listed);
  primed_ = true;

  const bool reset = std::holds_alternative<TranscriptFrame::Reset>(out.frame.value);
  if (!reset && is_empty(out.frame) && info_ && *info_ == info && out.context_usage == context_usage_)
    return std::nullopt;
  info_ = info;
  context_usage_ = out.context_usage;
  out.window = std::move(info);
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

KnownOpening known_opening(std::span<const doc::BaselineEntry> known, const SharedEntries& entries,
                           std::optional<doc::ContextUsage> context_usage) {
  const std::vector<SharedEntry> read = entries->load_all();
  KnownOpening out = known_opening(known, read, std::move(context_usage));
  // A reset goes out from the published entries, in pages when long, not
  // from the copies the diff made.
  if (std::holds_alternative<TranscriptFrame::Reset>(out.frame.frame.value)) {
    out.frame.frame = TranscriptFrame{TranscriptFrame::Reset{}};
    out.frame.reset_entries = entries;
  }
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
