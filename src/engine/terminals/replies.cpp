#include "engine/terminals/replies.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace tavik::engine {
namespace {

constexpr char kEsc = 27;
// A control sequence longer than this is no query: it goes to the emulator
// as it is.
constexpr std::size_t kMaxSequence = 64;
// The version this emulator gives in its secondary device attributes.
constexpr int kVersion = 100;

void collect(const char* bytes, std::size_t len, void* user) {
  static_cast<std::string*>(user)->append(bytes, len);
}

}  // namespace

struct HostReplies::Emulator {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  ~Emulator() {
    if (vt) vterm_free(vt);
  }
};

HostReplies::HostReplies(std::uint16_t cols, std::uint16_t rows)
    : emulator_(std::make_unique<Emulator>()), cols_(cols), rows_(std::max<std::uint16_t>(rows, 1)) {
  emulator_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(emulator_->vt, 1);
  // The emulator's own answers (status and cursor reports, mode requests)
  // land in `answers_` in the order it gives them.
  vterm_output_set_callback(emulator_->vt, collect, &answers_);
  emulator_->state = vterm_obtain_state(emulator_->vt);
  vterm_state_reset(emulator_->state, 1);
}

HostReplies::~HostReplies() = default;

void HostReplies::resize(std::uint16_t cols, std::uint16_t rows) {
  rows = std::max<std::uint16_t>(rows, 1);
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(emulator_->vt, rows_, cols_);
}

void HostReplies::write_to_emulator(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(emulator_->vt, bytes.data(), bytes.size());
}

// Output between control sequences. Most of a busy terminal's output is long
// runs of plain lines (printable ASCII, CR, LF), whose only effect on what
// the answers depend on is where they leave the cursor; the emulator walks
// them a character at a time. Such a run goes in whole up to its first CR,
// which puts the cursor at the start of a line with no wrap pending; the rest
// is replaced by what leaves the cursor in the same place.
void HostReplies::flush_to_emulator(std::string_view bytes) {
  constexpr std::size_t kWorthReplacing = 4096;
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || c == '\r' || c == '\n';
  };
  // A one-column screen keeps a wrap pending across a CR.
  if (!autowrap_ || side_margins_ || cols_ < 2 || bytes.size() < kWorthReplacing) return write_to_emulator(bytes);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t start = at;
    while (start < bytes.size() && !plain(bytes[start])) ++start;
    std::size_t end = start;
    // A block at a time while whole blocks are plain, each tested at once.
    constexpr std::size_t kBlock = 32;
    while (end + kBlock <= bytes.size()) {
      bool all_plain = true;
      for (std::size_t k = 0; k < kBlock; ++k) all_plain &= plain(bytes[end + k]);
      if (!all_plain) break;
      end += kBlock;
    }
    while (end < bytes.size() && plain(bytes[end])) ++end;
    const std::size_t cr = bytes.substr(0, end).find('\r', start);
    if (end - start < kWorthReplacing || cr == std::string_view::npos) {
      write_to_emulator(bytes.substr(at, end - at));
      at = end;
      continue;
    }
    write_to_emulator(bytes.substr(at, cr + 1 - at));
    at = cr + 1 + move_cursor_as(bytes.substr(cr + 1, end - cr - 1));
  }
}

// `lines` is plain text that starts with the cursor at the start of a line,
// no wrap pending, autowrap on and no side margins. Gives the emulator what
// leaves its cursor where the text would: as many line feeds as the text
// moves down (at most a screen's height: past that a line feed only scrolls)
// and the characters of its last line. A line feed with a wrap pending keeps
// the wrap pending only where it scrolls, which is not known here: the text
// is taken up to it, and the count of the bytes taken is returned.
std::size_t HostReplies::move_cursor_as(std::string_view lines) {
  std::size_t col = 0, down = 0, taken = 0;
  bool wrap_pending = false;
  const std::size_t cols = cols_, rows = rows_;
  // `len` printable characters from where the cursor stands: the first one
  // ends a pending wrap on the next line; `cols - col` of them bring the
  // cursor to the last column with a wrap pending, and every `cols` more
  // move it one line down to the same place.
  const auto print = [&](std::size_t len) {
    if (len == 0) return;
    if (wrap_pending) {
      down = std::min(down + 1, rows);
      col = 0;
      wrap_pending = false;
    }
    if (len < cols - col) {
      col += len;
      return;
    }
    len -= cols - col;
    down = std::min(down + len / cols + (len % cols != 0), rows);
    col = len % cols == 0 ? cols - 1 : len % cols;
    wrap_pending = len % cols == 0;
  };
  const char* const text = lines.data();
  const std::size_t size = lines.size();
  while (taken < size) {
    // The run up to the next CR or LF.
    std::size_t end = taken;
    while (end < size && text[end] != '\r' && text[end] != '\n') ++end;
    print(end - taken);
    taken = end;
    if (taken == size) break;
    if (text[taken] == '\r') {
      col = 0;
      wrap_pending = false;
    } else {
      if (wrap_pending) break;
      down = std::min(down + 1, rows);
      if (newline_mode_) col = 0;
    }
    ++taken;
  }
  std::string same(down, '\n');
  same += '\r';
  same.append(wrap_pending ? cols_ : col, ' ');
  write_to_emulator(same);
  return taken;
}

void HostReplies::follow_private_modes(std::string_view params, bool on) {
  while (!params.empty()) {
    const auto end = params.find(';');
    const std::string_view mode = params.substr(0, end);
    if (mode == "7") autowrap_ = on;
    if (mode == "69") side_margins_ = on;
    params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
  }
}

// `pending_` holds a complete "ESC [ params intermediates final".
void HostReplies::answer_csi() {
  std::string_view seq(pending_);
  seq.remove_prefix(2);
  const char final = seq.back();
  seq.remove_suffix(1);
  char prefix = 0;
  if (!seq.empty() && (seq.front() == '?' || seq.front() == '>' || seq.front() == '=' || seq.front() == '<')) {
    prefix = seq.front();
    seq.remove_prefix(1);
  }
  std::string_view intermediates;
  if (auto at = seq.find_first_of(" !\"#$%&'()*+,-./"); at != std::string_view::npos) {
    intermediates = seq.substr(at);
    seq = seq.substr(0, at);
  }
  const std::string_view params = seq;
  auto answered = [&](std::string text) {
    answers_ += text;
    pending_.clear();
  };
  if (final == 'c' && intermediates.empty() && (params.empty() || params == "0")) {
    if (prefix == 0) return answered("\x1b[?6c");
    if (prefix == '>') return answered("\x1b[>0;" + std::to_string(kVersion) + ";1c");
  }
  if (final == 'u' && prefix == '?' && params.empty() && intermediates.empty()) return answered("\x1b[?0u");
  if (final == 't' && prefix == 0 && params == "18" && intermediates.empty())
    return answered("\x1b[8;" + std::to_string(rows_) + ";" + std::to_string(cols_) + "t");
  if (final == 'p' && intermediates == "$" && !params.empty() &&
      std::ranges::all_of(params, [](char c) { return c >= '0' && c <= '9'; })) {
    if (prefix == '?' && params == "2026") return answered(std::string("\x1b[?2026;") + (synchronized_ ? "1" : "2") + "$y");
    if (prefix == 0) {
      const char* state = "0";
      if (params == "4") state = insert_mode_ ? "1" : "2";
      if (params == "20") state = newline_mode_ ? "1" : "2";
      return answered("\x1b[" + std::string(params) + ";" + state + "$y");
    }
  }
  if ((final == 'h' || final == 'l') && intermediates.empty()) {
    const bool on = final == 'h';
    if (prefix == '?') follow_private_modes(params, on);
    if (prefix == '?' && params == "2026") synchronized_ = on;
    if (prefix == 0 && params == "4") insert_mode_ = on;
    if (prefix == 0 && params == "20") newline_mode_ = on;
  }
  flush_to_emulator(pending_);
  pending_.clear();
}

std::string HostReplies::feed(std::string_view bytes) {
  std::size_t plain = 0;  // start of the bytes not yet given to the emulator
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (pending_.empty()) {
      // Straight to the next escape.
      const void* esc = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
      if (!esc) break;
      i = static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data());
      flush_to_emulator(bytes.substr(plain, i - plain));
      pending_ += kEsc;
      plain = i + 1;
      continue;
    }
    const char c = bytes[i];
    pending_ += c;
    plain = i + 1;
    if (pending_.size() == 2) {
      if (c == '[') continue;
      // Not a control sequence: the escape and its byte go on as they are,
      // except a second escape, which may start one.
      if (c == 'c') {  // full reset
        autowrap_ = true;
        side_margins_ = false;
      }
      pending_.pop_back();
      flush_to_emulator(pending_);
      pending_.clear();
      if (c == kEsc) {
        pending_ += c;
      } else {
        plain = i;
      }
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x40 && byte <= 0x7E) {
      answer_csi();
    } else if (byte < 0x20 || pending_.size() > kMaxSequence) {
      flush_to_emulator(pending_);
      pending_.clear();
    }
  }
  if (pending_.empty()) flush_to_emulator(bytes.substr(plain));
  // An update left open would hold the answers back: it ends with the batch.
  synchronized_ = false;
  return std::exchange(answers_, std::string());
}

}  // namespace tavik::engine
