/*
 * Keeps a run's background items together with their output, stop requests and marks, and cleans
 * raw output into readable text. A new list enters through `set`, which drops the output of
 * departed items, publishes the list, prunes the marks and then has `publish_waiting` derive the
 * waiting list. Output is stored raw, or as a file path, and is cleaned only when `output` reads
 * it. Stop requests travel apart from this, through a queue and a signal that `next_stop_request`
 * waits on.
 */
#include "harness/background.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/file.hpp"
#include "base/utf8.hpp"

namespace tavik::harness {

namespace {

bool has_id(const std::vector<proto::BackgroundTask>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const proto::BackgroundTask& t) { return t.id == id; });
}

// The last kOutputCap bytes of a file, from the start of a line when the
// file is longer; empty when it cannot be read.
// Only a regular file is read: a FIFO there is refused at once.
BackgroundOutput read_file_tail(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path, base::LastLink::follow);
  if (!file) return {};
  const std::uint64_t size = file->size;
  const std::uint64_t cap = BackgroundWork::kOutputCap;
  const bool longer = size > cap;
  // A file of 20000 bytes is read from offset 3616, which leaves exactly the cap.
  const std::uint64_t from = longer ? size - cap : 0;
  auto read = base::read_at(*file, path, from, size - from);
  // A file that shrank after its size was taken gives a short read, answered with empty output
  // rather than a part.
  if (!read || read->size() != size - from) return {};
  std::string bytes = std::move(*read);
  std::string text = base::decode_utf8_lossy(bytes);
  // The offset may fall inside a line or a character; dropping everything through the first line
  // feed removes both remnants. A tail without a line feed is kept whole.
  if (longer) {
    if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
  }
  return {std::move(text), longer};
}

// Length of the character at `at`: that of a well-formed UTF-8 sequence,
// else one byte.
std::size_t char_length(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  // Decoding moves `rest` past the character, so the length is what it lost. The one-byte answer
  // for malformed input keeps callers moving forward.
  if (!base::decode_utf8(rest)) return 1;
  return text.size() - at - rest.size();
}

void trim_end_white_space(std::string& text) {
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte: for E3 80 80 at the end, `start` moves
    // back two bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = std::string_view(text).substr(start);
    auto c = base::decode_utf8(last);
    // Trimming stops at a malformed ending as well as at a visible character.
    if (!c || !last.empty() || !base::is_white_space(*c)) return;
    text.erase(start);
  }
}

}  // namespace

// `line` holds the current line until a line feed commits it to `result`, so a lone carriage
// return discards only that line: "10%\r50%\n" gives "50%" once the end is trimmed.
std::string clean_terminal_text(std::string_view text) {
  std::string result;
  std::string line;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      line += "    ";
      ++i;
    } else if (c == '\n') {
      result += line;
      result += '\n';
      line.clear();
      ++i;
    } else if (c == '\r') {
      if (i + 1 < n && text[i + 1] == '\n') {
        result += line;
        result += '\n';
        i += 2;
      } else {
        ++i;  // the line starts again with whatever follows
      }
      line.clear();
    } else if (c == 0x1B) {
      if (i + 1 >= n) break;
      const char kind = text[i + 1];
      std::size_t j = i + 2;
      if (kind == '[') {
        // CSI: up to and including its final byte.
        while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
        // For ESC "[31mred", `j` stops on the "m" and scanning resumes at "red". An unfinished
        // sequence swallows the rest of the text.
        i = j < n ? j + 1 : n;
      } else if (kind == ']') {
        // OSC: up to BEL or ESC backslash; other escapes inside go with it.
        while (j < n) {
          if (text[j] == 0x07) {
            ++j;
            break;
          }
          if (text[j] == 0x1B) {
            const bool end = j + 1 < n && text[j + 1] == '\\';
            // Skipping two bytes can put `j` one past the end when ESC is the last byte, hence the
            // `std::min` below.
            j += 2;
            if (end) break;
            continue;
          }
          ++j;
        }
        i = std::min(j, n);
      } else {
        // Drops ESC with the whole character after it, so a multi-byte one leaves no stray bytes
        // behind.
        i += 1 + char_length(text, i + 1);
      }
    } else if (c < 0x20 || c == 0x7F) {
      ++i;
    } else {
      const std::size_t len = char_length(text, i);
      // These controls are encoded as C2 80 to C2 9F; C2 A0 and above are kept as text.
      if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        i += len;  // U+0080 to U+009F
        continue;
      }
      line.append(text.substr(i, len));
      i += len;
    }
  }
  result += line;
  trim_end_white_space(result);
  return result;
}

BackgroundWork::BackgroundWork() = default;

bool BackgroundWork::listed(std::string_view id) const { return has_id(*tasks_.borrow(), id); }

void BackgroundWork::set(std::vector<proto::BackgroundTask> items) {
  // Held to the end, so that no other publisher can slip in between a comparison and its send.
  std::lock_guard publishing(publish_mutex_);
  {
    auto current = tasks_.borrow();
    std::lock_guard lock(outputs_mutex_);
    // Only ids of the outgoing list are looked at, so output appended before its item is first
    // listed survives this call.
    for (const proto::BackgroundTask& t : *current)
      if (!has_id(items, t.id)) {
        if (auto it = outputs_.find(t.id); it != outputs_.end()) outputs_.erase(it);
      }
  }
  bool changed = false;
  {
    auto current = tasks_.borrow();
    changed = *current != items;
  }
  // `items` may be moved from here on, which is why the marks are pruned against the published
  // list.
  if (changed) tasks_.send(std::move(items));
  {
    auto current = tasks_.borrow();
    std::lock_guard lock(marks_mutex_);
    std::erase_if(marks_.ids, [&](const std::string& id) { return !has_id(*current, id); });
  }
  publish_waiting();
}

void BackgroundWork::append_output(std::string_view id, std::string_view text) {
  std::lock_guard lock(outputs_mutex_);
  auto it = outputs_.find(id);
  if (it == outputs_.end()) it = outputs_.emplace(std::string(id), CapturedOutput{}).first;
  // Once the record is a file, appended text is ignored until `clear_output` removes that record.
  auto* captured = std::get_if<CapturedOutput>(&it->second);
  if (!captured) return;
  captured->text += text;
  const std::size_t size = captured->text.size();
  if (size > kOutputCap) {
    // With 16390 bytes the cut starts at 6; if bytes 6 and 7 continue a character it moves to 8,
    // leaving slightly less than the cap.
    std::size_t cut = size - kOutputCap;
    while (cut < size && (static_cast<unsigned char>(captured->text[cut]) & 0xC0) == 0x80) ++cut;
    captured->text.erase(0, cut);
    captured->truncated = true;
  }
}

void BackgroundWork::set_output_file(std::string_view id, std::filesystem::path path) {
  std::lock_guard lock(outputs_mutex_);
  outputs_.insert_or_assign(std::string(id), OutputFile{std::move(path)});
}

void BackgroundWork::clear_output(std::string_view id) {
  std::lock_guard lock(outputs_mutex_);
  if (auto it = outputs_.find(id); it != outputs_.end()) outputs_.erase(it);
}

std::optional<BackgroundOutput> BackgroundWork::output(std::string_view id) const {
  if (!listed(id)) return std::nullopt;
  // The record is copied under the lock, so that reading a file and cleaning the text do not hold
  // up writers.
  std::optional<OutputSource> source;
  {
    std::lock_guard lock(outputs_mutex_);
    if (auto it = outputs_.find(id); it != outputs_.end()) source = it->second;
  }
  BackgroundOutput raw;
  if (source) {
    if (auto* captured = std::get_if<CapturedOutput>(&*source))
      raw = {std::move(captured->text), captured->truncated};
    else
      raw = read_file_tail(std::get<OutputFile>(*source).path);
  }
  return BackgroundOutput{clean_terminal_text(raw.text), raw.truncated};
}

bool BackgroundWork::request_stop(std::string_view id) {
  if (!listed(id)) return false;
  {
    // Queued before the signal, so a woken waiter finds it. The item may leave the list meanwhile;
    // queued requests are not pruned, so the run can receive an id that is no longer listed.
    std::lock_guard lock(stops_mutex_);
    stops_.emplace_back(id);
  }
  stop_signal_.signal();
  return true;
}

boost::asio::awaitable<std::string> BackgroundWork::next_stop_request() {
  // The queue is checked again after each wake-up, since another waiter may have taken the
  // request. The lock's scope ends before the `co_await`, because a mutex must not stay held
  // across a suspension.
  for (;;) {
    {
      std::lock_guard lock(stops_mutex_);
      if (!stops_.empty()) {
        std::string id = std::move(stops_.front());
        stops_.pop_front();
        co_return id;
      }
    }
    co_await stop_signal_.wait();
  }
}

std::optional<BackgroundWork::MarkOutcome> BackgroundWork::mark(const std::vector<std::string>& ids, bool on) {
  std::lock_guard publishing(publish_mutex_);
  MarkOutcome outcome;
  {
    auto current = tasks_.borrow();
    std::lock_guard lock(marks_mutex_);
    if (!marks_.accepting) return std::nullopt;
    std::set<std::string, std::less<>> handled;
    for (const std::string& given : ids) {
      const std::string id(base::trim_white_space(given));
      // Ids are compared after trimming, so " a", "a" and "" count as one request for "a".
      if (id.empty() || !handled.insert(id).second) continue;
      if (!has_id(*current, id)) {
        outcome.unmatched.push_back(id);
        continue;
      }
      if (on)
        marks_.ids.insert(id);
      else if (auto it = marks_.ids.find(id); it != marks_.ids.end())
        marks_.ids.erase(it);
      outcome.matched.push_back(id);
    }
  }
  publish_waiting();
  return outcome;
}

void BackgroundWork::clear_marks() {
  std::lock_guard publishing(publish_mutex_);
  {
    std::lock_guard lock(marks_mutex_);
    // Only the marked ids go; `extra` entries stay in the waiting list.
    marks_.ids.clear();
  }
  publish_waiting();
}

// Called with publish_mutex_ held.
void BackgroundWork::publish_waiting() {
  std::vector<proto::WaitingOn> list;
  {
    auto current = tasks_.borrow();
    std::lock_guard lock(marks_mutex_);
    if (marks_.accepting) {
      // The `extra` entries come first, then the marked items in the order of the task list, not
      // the order they were marked in.
      list = marks_.extra;
      for (const proto::BackgroundTask& t : *current) {
        if (!marks_.ids.contains(t.id)) continue;
        // A missing or blank description falls back to the command, so the entry still has a
        // label.
        const bool described = t.description && !base::trim_white_space(*t.description).empty();
        list.push_back({t.id, proto::WaitingKind::Process, described ? *t.description : t.command});
      }
    }
  }
  bool changed = false;
  {
    auto current = waiting_.borrow();
    // Compared before sending, so that watchers are not woken by an equal list.
    changed = *current != list;
  }
  if (changed) waiting_.send(std::move(list));
}

}  // namespace tavik::harness
