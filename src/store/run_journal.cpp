#include "store/run_journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "proto/redact.hpp"
#include "proto/unicode.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proto::AgentEvent;

constexpr std::string_view kTarget = "tavik_engine::run_journal";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLineCapacity = 128;
// A buffer that once held a long backlog gives its memory back when it
// empties, so one bad episode does not pin megabytes per chat.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// ---- Small helpers -----------------------------------------------------------

bool is_key_char(unsigned char c) {
  return proto::unicode::is_ascii_alnum(static_cast<char>(c)) || c == '-';
}

// Decimal with an optional leading plus sign, nothing else around it.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  Int value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Markers are replaced whole, so a reader never sees half of one.
[[nodiscard]] base::IoResult<void> write_marker(const fs::path& path, std::string_view text) {
  return base::write_file_atomic(path, text, 0600);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool is_turn_end(const AgentEvent& event) {
  return std::holds_alternative<AgentEvent::Done>(event.value);
}

// The event a sub-agent's wrapping stands for.
template <class Event>
Event& innermost(Event& event) {
  Event* e = &event;
  while (auto* sub = std::get_if<AgentEvent::Subagent>(&e->value)) {
    if (!sub->event.has_value()) break;
    e = &*sub->event;
  }
  return *e;
}

// A copy of a tool result with its output redacted; none for other events.
std::optional<AgentEvent> redacted_result(const AgentEvent& event) {
  const auto* result = std::get_if<AgentEvent::ToolResult>(&innermost(event).value);
  if (result == nullptr || !result->output) return std::nullopt;
  std::optional<AgentEvent> copy(event);
  auto& output = std::get<AgentEvent::ToolResult>(innermost(*copy).value).output;
  *output = proto::redact_command_output(*output);
  return copy;
}

// Files of the journal directory that carry `extension` and a key this
// module makes, as (chat id, path). A failing listing is the call's error.
[[nodiscard]] JournalResult<std::vector<std::pair<std::string, fs::path>>> list_chats(
    const fs::path& dir, std::string_view extension) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != extension) continue;
    auto chat_id = chat_id_of_key(path.stem().string());
    if (!chat_id) continue;
    out.emplace_back(std::move(*chat_id), path);
  }
  if (ec) return std::unexpected(base::IoError{"list", dir, ec.value(), ec.message()});
  return out;
}

}  // namespace

// ---- Errors ------------------------------------------------------------------

std::string JournalError::display() const {
  if (const auto* j = json_error()) return "json: " + j->display();
  const auto* e = io();
  return "io: " + (e->message.empty() ? e->display() : e->message);
}

std::string JournalError::debug() const {
  if (const auto* j = json_error()) {
    return "Json(Error { message: \"" + j->message + "\", line: " + std::to_string(j->line) +
           ", column: " + std::to_string(j->column) + " })";
  }
  const auto* e = io();
  return "Io(IoError { operation: \"" + e->operation + "\", code: " + std::to_string(e->code) +
         ", message: \"" + e->message + "\", path: \"" + e->path.string() + "\" })";
}

// ---- Files and keys ----------------------------------------------------------

namespace {

// Longer keys keep their first bytes and end in "~" and the id's SHA-256,
// so that "<key>.shutdown" fits a file name's 255 bytes whatever the id.
constexpr std::size_t kMaxKeyBytes = 160;

std::string bounded_key(std::string key, std::string_view chat_id) {
  if (key.size() <= kMaxKeyBytes) return key;
  std::size_t keep = kMaxKeyBytes - 65;
  // Never inside an escape "_XX".
  if (key[keep - 1] == '_')
    keep -= 1;
  else if (key[keep - 2] == '_')
    keep -= 2;
  key.resize(keep);
  return key + "~" + base::sha256_hex(chat_id);
}

}  // namespace

std::string journal_key(std::string_view chat_id) {
  if (std::all_of(chat_id.begin(), chat_id.end(),
                  [](char c) { return is_key_char(static_cast<unsigned char>(c)); }))
    return bounded_key(std::string(chat_id), chat_id);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  key.reserve(chat_id.size() * 3);
  for (char ch : chat_id) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_key_char(c)) {
      key.push_back(ch);
    } else {
      key.push_back('_');
      key.push_back(kHex[c >> 4]);
      key.push_back(kHex[c & 0xF]);
    }
  }
  return bounded_key(std::move(key), chat_id);
}

std::optional<std::string> chat_id_of_key(std::string_view key) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string id;
  id.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_') {
      if (i + 2 >= key.size()) return std::nullopt;
      const int h = hex(key[i + 1]), l = hex(key[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      id.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (is_key_char(static_cast<unsigned char>(c))) {
      id.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // Only the spelling journal_key makes counts: "a_41" is not the key of
  // "aA", which is its own key.
  if (journal_key(id) != key) return std::nullopt;
  return id;
}

fs::path chat_path(const fs::path& journal_dir, std::string_view chat_id) {
  return journal_dir / (journal_key(chat_id) + ".jsonl");
}

fs::path shutdown_marker_path(const fs::path& journal_dir, std::string_view chat_id) {
  return journal_dir / (journal_key(chat_id) + ".shutdown");
}

// ---- Lines -------------------------------------------------------------------

namespace {

// Appends the line for `event` to `out`, straight into the chat's buffer.
void append_line(std::string& out, std::uint64_t seq, const AgentEvent& event) {
  json::Writer w(out);
  w.begin_object();
  w.key("seq");
  w.unsigned_integer(seq);
  w.key("event");
  json::write(event, w);
  w.end_object();
}

}  // namespace

std::string encode_line(std::uint64_t seq, const AgentEvent& event) {
  std::string line;
  line.reserve(kLineCapacity);
  append_line(line, seq, event);
  return line;
}

std::optional<JournalLine> parse_line(const fs::path& path, std::string_view text) {
  text = proto::unicode::trim(text);
  if (text.empty()) return std::nullopt;
  auto line = json::read_text<JournalLine>(text);
  if (!line) {
    TAVIK_LOG_WARN(kTarget, "journal: skipping malformed line", {"path", path}, {"error", line.error()});
    return std::nullopt;
  }
  return std::move(*line);
}

// ---- RevLines ----------------------------------------------------------------

RevLines::RevLines(int fd, fs::path path, std::uint64_t size) noexcept
    : fd_(fd), path_(std::move(path)), pos_(size) {}

JournalResult<std::optional<RevLines>> RevLines::open(const fs::path& path) {
  // Non-blocking so that a FIFO dropped into the directory cannot hang a
  // reader; regular files ignore the flag.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<RevLines>();
    return std::unexpected(base::io_error_from_errno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::io_error_from_errno("stat", path, errno));
  return std::optional<RevLines>(RevLines(fd.release(), path, static_cast<std::uint64_t>(st.st_size)));
}

JournalResult<void> RevLines::read_previous_chunk() {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kChunk, buf_.size()), pos_));
  const std::uint64_t start = pos_ - n;
  std::string chunk(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_.get(), chunk.data() + got, n - got, static_cast<off_t>(start + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::io_error_from_errno("read", path_, errno));
    }
    if (r == 0) return std::unexpected(base::IoError{"read", path_, 0, "failed to fill whole buffer"});
    got += static_cast<std::size_t>(r);
  }
  pos_ = start;
  chunk += buf_;
  buf_ = std::move(chunk);
  return {};
}

JournalResult<std::optional<std::string>> RevLines::next_line() {
  if (done_) return std::optional<std::string>();
  for (;;) {
    if (const auto i = buf_.rfind('\n'); i != std::string::npos) {
      std::string line = buf_.substr(i + 1);
      buf_.resize(i);
      return std::optional<std::string>(std::move(line));
    }
    if (pos_ == 0) {
      done_ = true;
      return std::optional<std::string>(std::exchange(buf_, std::string()));
    }
    TAVIK_TRY(read_previous_chunk());
  }
}

// ---- RevEvents ---------------------------------------------------------------

RevEvents::RevEvents(fs::path path, std::optional<RevLines> reader)
    : path_(std::move(path)), reader_(std::move(reader)) {}

JournalResult<std::optional<JournalLine>> RevEvents::next() {
  while (reader_) {
    auto line = reader_->next_line();
    if (!line) {
      reader_.reset();
      return std::unexpected(std::move(line).error());
    }
    if (!*line) {
      reader_.reset();
      break;
    }
    if (!base::is_valid_utf8(**line)) {
      TAVIK_LOG_WARN(kTarget, "journal: skipping non-UTF-8 line", {"path", path_});
      continue;
    }
    if (auto parsed = parse_line(path_, **line)) return parsed;
  }
  return std::optional<JournalLine>();
}

// ---- The writer --------------------------------------------------------------

namespace {

// One chat's numbering, its file while open and the lines not yet in it. The
// entry outlives its file: when the file is closed to keep the number of open
// files bounded, the numbering and any unwritten lines stay here, so the file
// is reopened only when lines are due to be written, and its tail is never
// read again.
struct ChatJournal {
  std::string buf;  // encoded lines, each with its line feed
  std::optional<Clock::time_point> first_pending;
  std::uint64_t next_seq = 1;
  base::UniqueFd file;  // closed while evicted
  fs::path path;
  // The file may end inside a line (a torn write, or bytes given up), so the
  // next line must start on a fresh one.
  bool needs_newline = false;
  // Writes have failed since the last complete one: log the episode once.
  bool failing = false;
  // The commands of this run's calls still awaiting their result, by call
  // id: a command known to print secrets keeps only a notice of its output.
  std::map<std::string, std::string, std::less<>> commands;
  // The file's size as this writer knows it, and the size that makes it due
  // for a rewrite.
  std::uint64_t size = 0;
  std::uint64_t compact_at = RunJournal::kCompactBytes;

  bool is_open() const noexcept { return file.get() >= 0; }
};

[[nodiscard]] base::IoResult<base::UniqueFd> open_for_append(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(base::io_error_from_errno("open", path, errno));
  return fd;
}

// Writes out as much of a chat's buffer as its file takes; a partly written
// line keeps its rest at the front, so the next write completes it. Returns
// the error that stopped the write, if any.
std::optional<base::IoError> write_buffer(ChatJournal& cj) {
  std::size_t written = 0;
  std::optional<base::IoError> error;
  while (written < cj.buf.size()) {
    const ssize_t n = ::write(cj.file.get(), cj.buf.data() + written, cj.buf.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = base::io_error_from_errno("write", cj.path, errno);
      break;
    }
    if (n == 0) {
      error = base::IoError{"write", cj.path, 0, "failed to write whole buffer"};
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  cj.buf.erase(0, written);
  cj.size += written;
  return error;
}

// Reads a chat's numbering from the newest readable line of its file and
// opens the file for appending.
[[nodiscard]] JournalResult<ChatJournal> open_chat(const fs::path& dir, std::string_view chat_id) {
  ChatJournal cj;
  cj.path = chat_path(dir, chat_id);
  auto reader = TAVIK_TRY(RevLines::open(cj.path));
  if (reader) {
    if (reader->buffered().empty() && reader->pos() != 0) TAVIK_TRY(reader->read_previous_chunk());
    const auto tail = reader->buffered();
    cj.needs_newline = !tail.empty() && tail.back() != '\n';
    RevEvents events(cj.path, std::move(reader));
    const auto newest = TAVIK_TRY(events.next());
    cj.next_seq = newest ? newest->seq + 1 : 1;
  }
  cj.file = TAVIK_TRY(open_for_append(cj.path));
  struct stat st {};
  if (::fstat(cj.file.get(), &st) == 0) cj.size = static_cast<std::uint64_t>(st.st_size);
  return cj;
}

// ---- Rewriting a journal to what is still read back ---------------------------

// The event type of a line as this writer spells it
// ({"seq":N,"event":{"type":"…"); none for any other spelling.
std::optional<std::string_view> written_type(std::string_view line) {
  constexpr std::string_view kSeq = "{\"seq\":";
  constexpr std::string_view kEvent = ",\"event\":{\"type\":\"";
  if (!line.starts_with(kSeq)) return std::nullopt;
  std::size_t i = kSeq.size();
  while (i < line.size() && proto::unicode::is_ascii_digit(line[i])) ++i;
  if (line.substr(i, kEvent.size()) != kEvent) return std::nullopt;
  i += kEvent.size();
  const std::size_t end = line.find('"', i);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(i, end - i);
}

// The JSON text of a tool result's call id (quotes included) as this writer
// spells the line; none for any other spelling.
std::optional<std::string_view> written_result_id(std::string_view line) {
  constexpr std::string_view kResult = "\"type\":\"toolResult\",\"id\":\"";
  const std::size_t at = line.find(kResult);
  if (at == std::string_view::npos || written_type(line) != "toolResult") return std::nullopt;
  const std::size_t open = at + kResult.size() - 1;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == '"')
      return line.substr(open, i - open + 1);
  }
  return std::nullopt;
}

std::string json_text(std::string_view id) {
  std::string text;
  json::append_string(text, id);
  return text;
}

// One line of a file being rewritten. Only the kinds a rewrite may keep are
// decoded: streamed text and reasoning, the bulk of a journal, never are.
struct OldLine {
  std::string_view text;  // without its line feed
  std::optional<JournalLine> parsed;
  bool decoded = false;
};

const AgentEvent* top_event(const fs::path& path, OldLine& line) {
  if (!line.decoded) {
    line.decoded = true;
    constexpr std::string_view kKinds[] = {"done", "sessionStarted", "toolCall", "toolResult", "subagent"};
    const auto type = written_type(line.text);
    if ((!type || std::find(std::begin(kKinds), std::end(kKinds), *type) != std::end(kKinds)) &&
        base::is_valid_utf8(line.text))
      line.parsed = parse_line(path, line.text);
  }
  return line.parsed ? &line.parsed->event : nullptr;
}

// The lines a rewrite keeps, in file order, each with its line feed (see the
// header for the rule). `text` is the whole file.
std::string compacted(const fs::path& path, std::string_view text) {
  std::vector<OldLine> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines go; a line of other white space is dropped or kept as it
    // is, and readers skip it either way.
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    lines.push_back({line, std::nullopt});
  }

  // The second newest turn end starts what is kept whole.
  std::size_t recent = lines.size();
  for (int ends = 0; recent > 0 && ends < 2;) {
    --recent;
    if (const AgentEvent* e = top_event(path, lines[recent]); e && is_turn_end(*e)) ++ends;
  }
  std::vector<bool> keep(lines.size(), false);
  for (std::size_t i = recent; i < lines.size(); ++i) keep[i] = true;

  bool named_session = false;
  bool session_end = false;
  bool budget_left = true;
  std::uint64_t budget = RunJournal::kKeptOutputBytes;
  // The newest result line of each call, by the call id's JSON text: results,
  // the bulk of what is kept, are found without being decoded.
  std::map<std::string, std::size_t, std::less<>> results;
  for (std::size_t i = recent; i-- > 0;) {
    if (const auto id = written_result_id(lines[i].text)) {
      results.try_emplace(std::string(*id), i);
      continue;
    }
    const AgentEvent* top = top_event(path, lines[i]);
    if (top == nullptr) continue;
    if (const auto* started = std::get_if<AgentEvent::SessionStarted>(&top->value)) {
      keep[i] = !named_session;
      named_session = named_session || !started->session_id.empty();
      continue;
    }
    if (const auto* end = std::get_if<AgentEvent::Done>(&top->value)) {
      if (!session_end && end->session_id && !end->session_id->empty()) keep[i] = session_end = true;
      continue;
    }
    const AgentEvent& event = innermost(*top);
    if (const auto* result = std::get_if<AgentEvent::ToolResult>(&event.value)) {
      results.try_emplace(json_text(result->id), i);
    } else if (const auto* call = std::get_if<AgentEvent::ToolCall>(&event.value);
               call && budget_left && std::holds_alternative<proto::ToolCall::Exec>(call->call.value)) {
      const auto found = results.find(json_text(call->id));
      const std::uint64_t cost =
          lines[i].text.size() + 1 + (found == results.end() ? 0 : lines[found->second].text.size() + 1);
      if (cost > budget) {
        budget_left = false;
        continue;
      }
      budget -= cost;
      keep[i] = true;
      if (found != results.end()) keep[found->second] = true;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) continue;
    out += lines[i].text;
    out += '\n';
  }
  return out;
}

}  // namespace

struct RunJournal::Shared {
  // Guards `chats`. Every file write happens under it, so one chat's slow
  // write delays every append; in exchange lines of a chat can never
  // interleave.
  std::mutex mutex;
  // Wakes the flusher: one append whose chat buffer was empty, or shutdown.
  std::condition_variable wake;
  // Every chat appended to since the journal was opened; at most kOpenChats
  // of them have their file open at once.
  std::map<std::string, ChatJournal, std::less<>> chats;
  // The chats whose file is open: what making room writes out and closes,
  // without a look at every chat.
  std::set<std::string, std::less<>> open;
  // When each chat's oldest unwritten line came, oldest first: the flusher
  // takes the due ones from the front, rather than looking at every chat
  // at each wake. An entry whose chat was written out, or began to wait
  // again, since is passed over.
  std::deque<std::pair<Clock::time_point, std::string>> pending;
  // Set before shutdown takes the lock; the flusher reads it only under the
  // lock, so it cannot miss the request.
  std::atomic<bool> stop{false};

  // A chat's file, opened for appending; every file the journal opens is
  // counted here, and every one it closes in close_file_locked.
  void set_file_locked(std::string_view chat, ChatJournal& cj, base::UniqueFd file) {
    cj.file = std::move(file);
    open.emplace(chat);
  }
  void close_file_locked(std::string_view chat, ChatJournal& cj) {
    cj.file.reset();
    if (auto it = open.find(chat); it != open.end()) open.erase(it);
  }

  // The chat's oldest unwritten line is from now: written out one idle
  // delay later by the flusher, unless something writes it before.
  void pending_from_now_locked(std::string_view chat, ChatJournal& cj) {
    cj.first_pending = Clock::now();
    pending.emplace_back(*cj.first_pending, chat);
    wake.notify_one();
  }

  // Makes room for one more open file: when the bound is reached, every open
  // file is written out and closed. A chat whose writes keep failing keeps
  // its file (and its bytes) until they succeed.
  void make_room_locked() {
    if (open.size() < kOpenChats) return;
    // Copied: a write out may close or reopen a file (a rewrite).
    const std::vector<std::string> names(open.begin(), open.end());
    for (const std::string& name : names) {
      auto it = chats.find(name);
      if (it == chats.end() || !it->second.is_open()) continue;
      ChatJournal& cj = it->second;
      (void)flush_locked(it->first, cj);
      if (!cj.buf.empty()) continue;
      close_file_locked(it->first, cj);
      // An evicted chat keeps only its numbering.
      cj.buf = std::string();
    }
  }

  // What follows a write (or the reopening of an evicted chat's file) that left
  // bytes unwritten: they are kept for a retry one idle delay later, unless more
  // than the drop limit is waiting; then they are given up and the error is
  // returned.
  [[nodiscard]] JournalResult<void> keep_or_drop_locked(std::string_view chat, ChatJournal& cj,
                                                        base::IoError error) {
    if (cj.buf.size() > RunJournal::kDropLimit) {
      const auto lost = std::count(cj.buf.begin(), cj.buf.end(), '\n');
      cj.buf = std::string();
      cj.first_pending.reset();
      cj.needs_newline = true;
      TAVIK_LOG_ERROR(kTarget, "journal write failed; events dropped", {"chat", chat}, {"error", error},
                      {"lost", lost});
      return std::unexpected(std::move(error));
    }
    if (!cj.failing) {
      cj.failing = true;
      TAVIK_LOG_WARN(kTarget, "journal write failed; retrying", {"chat", chat}, {"error", error},
                     {"waiting", cj.buf.size()});
    }
    pending_from_now_locked(chat, cj);
    return {};
  }

  // Writes out a chat's buffer, reopening its file when it was evicted. A
  // failure keeps the bytes for a retry one idle delay later, unless more
  // than the drop limit is waiting: then they are given up and the error is
  // returned.
  [[nodiscard]] JournalResult<void> flush_locked(std::string_view chat, ChatJournal& cj) {
    if (cj.buf.empty()) return {};
    if (!cj.is_open()) {
      make_room_locked();
      auto file = open_for_append(cj.path);
      if (!file) return keep_or_drop_locked(chat, cj, std::move(file).error());
      set_file_locked(chat, cj, std::move(*file));
    }
    if (auto error = write_buffer(cj)) return keep_or_drop_locked(chat, cj, std::move(*error));
    if (cj.buf.capacity() > kKeptCapacity) cj.buf = std::string();
    cj.first_pending.reset();
    if (cj.failing) {
      cj.failing = false;
      TAVIK_LOG_INFO(kTarget, "journal writes recovered", {"chat", chat});
    }
    if (cj.size > cj.compact_at) compact_locked(chat, cj);
    return {};
  }

  // Rewrites a chat's file, written out, to what is still read back. A
  // failure leaves the file as it was, and is tried again once the file has
  // grown by half the bound.
  void compact_locked(std::string_view chat, ChatJournal& cj) {
    const auto retry_later = [&](const auto& error) {
      cj.compact_at = cj.size + kCompactBytes / 2;
      TAVIK_LOG_WARN(kTarget, "journal rewrite failed", {"chat", chat}, {"error", error});
    };
    auto text = base::read_file(cj.path);
    if (!text) return retry_later(text.error());
    const std::string kept = compacted(cj.path, *text);
    if (auto written = base::write_file_atomic(cj.path, kept, 0600); !written) return retry_later(written.error());
    // The old file is gone; appends go to the new one.
    auto file = open_for_append(cj.path);
    if (!file) {
      close_file_locked(chat, cj);  // the next flush reopens it
      TAVIK_LOG_WARN(kTarget, "journal reopen after rewrite failed", {"chat", chat}, {"error", file.error()});
    } else {
      set_file_locked(chat, cj, std::move(*file));
    }
    TAVIK_LOG_INFO(kTarget, "journal rewritten", {"chat", chat}, {"before", cj.size}, {"after", kept.size()});
    cj.size = kept.size();
    cj.needs_newline = false;
    cj.compact_at = std::max<std::uint64_t>(kCompactBytes, 2 * cj.size);
  }

  void flush_all_locked() {
    for (auto& [chat, cj] : chats) (void)flush_locked(chat, cj);
  }

  // The "journal-flush" thread: writes each chat's buffer one idle delay
  // after its oldest unwritten line, until shutdown.
  void flush_idle() {
    std::unique_lock lock(mutex);
    while (!stop.load(std::memory_order_acquire)) {
      const auto now = Clock::now();
      while (!pending.empty() && pending.front().first + kIdleDelay <= now) {
        auto [since, chat] = std::move(pending.front());
        pending.pop_front();
        auto it = chats.find(chat);
        if (it != chats.end() && it->second.first_pending == since) (void)flush_locked(it->first, it->second);
      }
      if (!pending.empty())
        wake.wait_until(lock, pending.front().first + kIdleDelay);
      else
        wake.wait(lock);
    }
  }
};

RunJournal::RunJournal(fs::path dir, std::shared_ptr<Shared> shared)
    : dir_(std::move(dir)), shared_(std::move(shared)) {}

JournalResult<std::shared_ptr<RunJournal>> RunJournal::open(const fs::path& data_dir) {
  auto dir = data_dir / "journals";
  // Missing components are made owner-only: the journals hold transcripts
  // and tool output.
  TAVIK_TRY(base::create_private_dirs(dir));
  // A folder left by an older or foreign process is tightened too.
  ::chmod(dir.c_str(), 0700);

  std::shared_ptr<RunJournal> journal(new RunJournal(dir, std::make_shared<Shared>()));
  try {
    journal->flush_thread_ = std::thread([shared = journal->shared_] { shared->flush_idle(); });
  } catch (const std::system_error& e) {
    return std::unexpected(base::IoError{"start", "journal-flush", e.code().value(), e.code().message()});
  }
  // Named from here, so the name is in place once open returns.
  ::pthread_setname_np(journal->flush_thread_.native_handle(), "journal-flush");
  return journal;
}

RunJournal::~RunJournal() {
  shared_->stop.store(true, std::memory_order_release);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->wake.notify_all();
  }
  if (flush_thread_.joinable()) flush_thread_.join();
  std::lock_guard lock(shared_->mutex);
  shared_->flush_all_locked();
  for (const auto& [chat, cj] : shared_->chats) {
    if (!cj.buf.empty())
      TAVIK_LOG_ERROR(kTarget, "journal closed with unwritten events", {"chat", chat},
                      {"bytes", cj.buf.size()});
  }
}

JournalResult<std::uint64_t> RunJournal::append(std::string_view chat_id, const AgentEvent& event) {
  // Nothing a person would not see reaches the disk: a tool's output is kept
  // as the transcript shows it. Redacted before the lock is taken, which
  // every chat's appends share.
  std::optional<AgentEvent> redacted = redacted_result(event);
  std::lock_guard lock(shared_->mutex);
  auto& chats = shared_->chats;
  auto it = chats.find(chat_id);
  if (it == chats.end()) {
    shared_->make_room_locked();
    auto opened = TAVIK_TRY(open_chat(dir_, chat_id));
    it = chats.emplace(std::string(chat_id), std::move(opened)).first;
    shared_->open.emplace(chat_id);
  }
  auto& cj = it->second;

  if (cj.buf.empty()) {
    if (cj.needs_newline) {
      cj.buf.push_back('\n');
      cj.needs_newline = false;
    }
    shared_->pending_from_now_locked(it->first, cj);
  }
  if (const auto* call = std::get_if<AgentEvent::ToolCall>(&innermost(event).value)) {
    if (const auto* exec = std::get_if<proto::ToolCall::Exec>(&call->call.value)) cj.commands[call->id] = exec->command;
  } else if (redacted) {
    auto& result = std::get<AgentEvent::ToolResult>(innermost(*redacted).value);
    if (auto command = cj.commands.find(result.id); command != cj.commands.end()) {
      if (proto::command_prints_secrets(command->second)) result.output = std::string(proto::kSecretsNotice);
      cj.commands.erase(command);
    }
  } else if (is_turn_end(event)) {
    cj.commands.clear();
  }
  const std::uint64_t seq = cj.next_seq;
  append_line(cj.buf, seq, redacted ? *redacted : event);
  cj.buf.push_back('\n');
  cj.next_seq = seq + 1;

  const bool due = is_turn_end(event) || cj.buf.size() >= kBatchBytes ||
                   (cj.first_pending && Clock::now() - *cj.first_pending >= kBatchAge);
  if (due) TAVIK_TRY(shared_->flush_locked(it->first, cj));
  return seq;
}

void RunJournal::flush(std::string_view chat_id) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->chats.find(chat_id); it != shared_->chats.end())
    (void)shared_->flush_locked(it->first, it->second);
}

void RunJournal::flush_all() {
  std::lock_guard lock(shared_->mutex);
  shared_->flush_all_locked();
}

void RunJournal::remove_chat(std::string_view chat_id) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->chats.find(chat_id); it != shared_->chats.end()) {
    shared_->close_file_locked(it->first, it->second);
    shared_->chats.erase(it);
  }
  for (const auto& path : {chat_path(dir_, chat_id), marker_path(chat_id, ".stopped"),
                           marker_path(chat_id, ".resume"), shutdown_marker_path(dir_, chat_id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      TAVIK_LOG_WARN(kTarget, "journal removal failed", {"chat", chat_id},
                     {"error", base::io_error_from_errno("remove", path, errno)});
  }
}

// ---- Queries -----------------------------------------------------------------

JournalResult<RevEvents> RunJournal::events_rev(std::string_view chat_id) {
  flush(chat_id);
  auto path = chat_path(dir_, chat_id);
  auto reader = TAVIK_TRY(RevLines::open(path));
  return RevEvents(std::move(path), std::move(reader));
}

JournalResult<std::optional<ToolExchange>> RunJournal::tool_exchange(std::string_view chat_id,
                                                                     std::string_view call_id) {
  flush(chat_id);
  const auto path = chat_path(dir_, chat_id);
  auto reader = TAVIK_TRY(RevLines::open(path));
  if (!reader) return std::optional<ToolExchange>();

  // Only lines holding the id's JSON text are worth parsing.
  std::string needle;
  json::append_string(needle, call_id);
  std::optional<ToolResultSummary> result;
  for (;;) {
    auto line = TAVIK_TRY(reader->next_line());
    if (!line) return std::optional<ToolExchange>();
    if (line->find(needle) == std::string::npos || !base::is_valid_utf8(*line)) continue;
    auto parsed = parse_line(path, *line);
    if (!parsed) continue;
    const AgentEvent* event = &parsed->event;
    while (const auto* sub = std::get_if<AgentEvent::Subagent>(&event->value)) {
      if (!sub->event.has_value()) break;
      event = &*sub->event;
    }
    if (const auto* r = std::get_if<AgentEvent::ToolResult>(&event->value)) {
      // Newest first: the first result met is the newest one.
      if (r->id == call_id && !result) result = ToolResultSummary{r->output, r->exit_code, r->is_error};
    } else if (const auto* c = std::get_if<AgentEvent::ToolCall>(&event->value)) {
      if (c->id == call_id) return std::optional<ToolExchange>(ToolExchange{c->call, std::move(result)});
    }
  }
}

JournalResult<std::vector<std::string>> RunJournal::stale_sessions() {
  flush_all();
  auto journals = TAVIK_TRY(list_chats(dir_, ".jsonl"));
  std::vector<std::string> stale;
  for (auto& [chat_id, path] : journals) {
    // One unreadable journal must not hide every other cut-off run.
    auto reader = RevLines::open(path);
    if (!reader) {
      TAVIK_LOG_WARN(kTarget, "journal: skipping unreadable journal", {"path", path},
                     {"error", reader.error()});
      continue;
    }
    RevEvents events(path, std::move(*reader));
    auto newest = events.next();
    if (!newest) {
      TAVIK_LOG_WARN(kTarget, "journal: skipping unreadable journal", {"path", path},
                     {"error", newest.error()});
      continue;
    }
    if (*newest && !is_turn_end((*newest)->event)) stale.push_back(std::move(chat_id));
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

// ---- Markers -----------------------------------------------------------------

fs::path RunJournal::marker_path(std::string_view chat_id, std::string_view suffix) const {
  return dir_ / (journal_key(chat_id) + std::string(suffix));
}

void RunJournal::note_user_stop(std::string_view chat_id) {
  if (auto r = write_marker(marker_path(chat_id, ".stopped"), ""); !r)
    TAVIK_LOG_WARN(kTarget, "stop marker write failed", {"chat", chat_id}, {"error", r.error()});
}

bool RunJournal::user_stopped(std::string_view chat_id) const {
  struct stat st {};
  return ::stat(marker_path(chat_id, ".stopped").c_str(), &st) == 0;
}

void RunJournal::clear_user_stop(std::string_view chat_id) {
  ::unlink(marker_path(chat_id, ".stopped").c_str());
}

std::uint32_t RunJournal::resume_attempts(std::string_view chat_id, std::int64_t window_start_ms) const {
  const auto text = read_text_file(marker_path(chat_id, ".resume"));
  if (!text) return 0;
  const auto tokens = proto::unicode::split_white_space(*text);
  const auto count = tokens.empty() ? std::nullopt : parse_decimal<std::uint32_t>(tokens[0]);
  if (tokens.size() >= 2) {
    // Attempts older than the window no longer count.
    if (const auto at = parse_decimal<std::int64_t>(tokens[1]); at && *at < window_start_ms) return 0;
  }
  return count.value_or(0);
}

std::uint32_t RunJournal::note_resume_attempt(std::string_view chat_id, std::int64_t now_ms,
                                              std::int64_t window_start_ms) {
  const auto before = resume_attempts(chat_id, window_start_ms);
  const std::uint32_t count = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  const auto text = std::to_string(count) + " " + std::to_string(now_ms);
  if (auto r = write_marker(marker_path(chat_id, ".resume"), text); !r)
    TAVIK_LOG_WARN(kTarget, "resume-attempt ledger write failed", {"chat", chat_id}, {"error", r.error()});
  return count;
}

void RunJournal::clear_resume_attempts(std::string_view chat_id) {
  ::unlink(marker_path(chat_id, ".resume").c_str());
}

void RunJournal::note_shutdown_interrupt(std::string_view chat_id, std::int64_t at_ms) {
  if (auto r = write_marker(shutdown_marker_path(dir_, chat_id), std::to_string(at_ms)); !r)
    TAVIK_LOG_WARN(kTarget, "shutdown marker write failed", {"chat", chat_id}, {"error", r.error()});
}

JournalResult<std::vector<ShutdownInterrupt>> RunJournal::shutdown_interrupts() const {
  auto markers = TAVIK_TRY(list_chats(dir_, ".shutdown"));
  std::vector<ShutdownInterrupt> out;
  out.reserve(markers.size());
  for (auto& [chat_id, path] : markers) {
    const auto text = read_text_file(path);
    const auto at = text ? parse_decimal<std::int64_t>(proto::unicode::trim(*text)) : std::nullopt;
    out.push_back(ShutdownInterrupt{std::move(chat_id), at.value_or(0)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.chat_id, a.at_ms) < std::tie(b.chat_id, b.at_ms);
  });
  return out;
}

}  // namespace tavik::store
