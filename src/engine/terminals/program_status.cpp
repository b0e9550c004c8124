/*
 * Scans raw terminal bytes for escape sequences and keeps a map from program id to latest report.
 * Bytes enter through feed, a state machine whose position and partly collected payload live in
 * members, so a sequence cut between two batches is picked up again by the next call. A completed
 * payload goes to apply_osc, which sorts it into prompt mark, query or report, and apply_report
 * checks a report's fields before it touches the map. The method report then picks one entry by
 * priority and time without changing anything. There is no lock here, so calls on one tracker must
 * not overlap.
 */
#include "engine/terminals/program_status.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace tavik::engine {
namespace {

// Counts the whole sequence with its introducer and terminator, not just the payload: a payload
// closed by BEL may have 4093 bytes, one closed by ESC and a backslash 4092.
constexpr std::size_t kOscLimit = 4096;
constexpr std::size_t kMaxPrograms = 256;
constexpr char kEsc = 27, kBel = 7, kCan = 24, kSub = 26;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool value_char(char c) {
  return is_alnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '_' || c == '=';
}

bool name_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

// The pieces are views into the text, which must outlive them. Empty pieces are kept, so "a//b"
// gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A base64 text of at most `text_limit` bytes decoding to at most
// `byte_limit` bytes of UTF-8 without control characters; bidirectional
// formatting characters are taken out.
std::optional<std::string> decode_text(std::string_view value, std::size_t text_limit, std::size_t byte_limit) {
  if (value.size() > text_limit) return std::nullopt;
  auto bytes = base::base64_decode(value);
  if (!bytes) {
    std::string padded(value);
    while (padded.size() % 4 != 0) padded += '=';
    // Senders may leave out the padding: 7 bytes encode to 10 characters, which get two '=' to
    // make 12. A remainder of 1 cannot come from whole bytes, so it stays refused.
    if (value.size() % 4 != 1) bytes = base::base64_decode(padded);
  }
  if (!bytes || bytes->size() > byte_limit || !base::is_valid_utf8(*bytes)) return std::nullopt;
  std::string out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::string_view before = rest;
    // Dereferenced without a test because the whole text passed the UTF-8 check above. The call
    // moves rest forward, and the difference to before is the character's length in bytes.
    const char32_t c = *base::decode_utf8(rest);
    // Tab and newline count as control characters too, and one of them refuses the whole text,
    // whereas a bidirectional mark is merely skipped.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    out.append(before.substr(0, before.size() - rest.size()));
  }
  return out;
}

std::optional<proto::ProgramState> state_of(std::string_view v) {
  using enum proto::ProgramState;
  if (v == "idle") return Idle;
  if (v == "working") return Working;
  if (v == "done") return Done;
  if (v == "blocked") return Blocked;
  if (v == "error") return Error;
  return std::nullopt;
}

}  // namespace

int program_state_priority(proto::ProgramState state) {
  using enum proto::ProgramState;
  switch (state) {
    case Blocked: return 0;
    case Working: return 1;
    case Error: return 2;
    case Done: return 3;
    case Idle: return 4;
  }
  return 4;
}

ProgramTracker::Fed ProgramTracker::feed(std::string_view bytes) {
  Fed fed;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Plain output, most of it: straight to the next escape.
    if (scan_ == Scan::Ground) {
      const void* esc = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
      if (!esc) break;
      i = static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data());
    }
    const char c = bytes[i];
    switch (scan_) {
      case Scan::Ground:
        if (c == kEsc) scan_ = Scan::Escape;
        break;
      case Scan::Escape:
      escape:
        // These open strings whose content is of no interest. They are still followed to their
        // end, so that a report look-alike inside one is not applied.
        if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          scan_ = Scan::String;
        } else if (c == ']') {
          osc_.clear();
          overflow_ = false;
          scan_ = Scan::Osc;
        } else if (c == 'c') {
          // ESC c resets the terminal, which drops every report, done and error ones included.
          if (!programs_.empty()) fed.changed = true;
          programs_.clear();
          scan_ = Scan::Ground;
        } else if (c == kEsc) {
          scan_ = Scan::Escape;
        } else if (c >= 32 && c <= 47) {
          scan_ = Scan::Intermediate;
        } else {
          scan_ = Scan::Ground;
        }
        break;
      case Scan::Intermediate:
        if (c == kEsc)
          scan_ = Scan::Escape;
        else if (!(c >= 32 && c <= 47))
          scan_ = Scan::Ground;
        break;
      case Scan::Osc:
        if (c == kBel) {
          scan_ = Scan::Ground;
          if (apply_osc(3, fed)) fed.changed = true;
        } else if (c == kCan || c == kSub) {
          scan_ = Scan::Ground;
        } else if (c == kEsc) {
          scan_ = Scan::OscEscape;
        } else if (osc_.size() < kOscLimit) {
          osc_ += c;
        } else {
          // The excess is dropped but scanning goes on to the terminator, so the tail is not taken
          // for plain output. The flag then makes apply_osc refuse the cut payload.
          overflow_ = true;
        }
        break;
      case Scan::OscEscape:
        if (c == '\\') {
          scan_ = Scan::Ground;
          if (apply_osc(4, fed)) fed.changed = true;
        } else {
          scan_ = Scan::Escape;
          // An ESC without a backslash abandons the payload and starts a new sequence, so this
          // byte must be judged as the one after ESC. With ESC ] the next payload begins right
          // here.
          goto escape;
        }
        break;
      case Scan::String:
        if (c == kCan || c == kSub)
          scan_ = Scan::Ground;
        else if (c == kEsc)
          scan_ = Scan::StringEscape;
        break;
      case Scan::StringEscape:
        if (c == kCan || c == kSub || c == '\\')
          scan_ = Scan::Ground;
        else if (c != kEsc)
          scan_ = Scan::String;
        break;
    }
  }
  return fed;
}

bool ProgramTracker::apply_osc(std::size_t framing, Fed& fed) {
  if (overflow_ || osc_.size() + framing > kOscLimit) return false;
  const std::string_view payload = osc_;
  if (payload == "133;A" || payload.starts_with("133;A;")) return end_command();
  if (payload == "7501;?") {
    // A query leaves the reports as they were, so it is counted but does not mark a change.
    ++fed.queries;
    return false;
  }
  if (payload.starts_with("7501;")) return apply_report(payload.substr(5));
  return false;
}

// Returns whether the stored reports changed. Two strictness levels apply: an oversized field or
// undecodable title or msg rejects the whole report, while a field with no '=' or with characters
// outside the allowed set is passed over. When a key repeats, its last accepted value wins.
bool ProgramTracker::apply_report(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  std::map<std::string, std::string, std::less<>> fields;
  for (std::string_view field : split(text, ':')) {
    // The first '=' separates key and value, so base64 padding at the end of a value survives.
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(field.substr(0, eq)), value = trim(field.substr(eq + 1));
    if (key.empty()) continue;
    if (key.size() > 16) return false;
    if (key == "title" && value.size() > 256) return false;
    // 2732 is the padded base64 length of 2048 bytes: 683 groups of 4 characters. Likewise 192
    // bytes of title take 256.
    if (key == "msg" && value.size() > 2732) return false;
    if (key == "app" && value.size() > 32) return false;
    if (key == "id") {
      if (value.size() > 128) return false;
      auto segments = split(value, '/');
      if (segments.size() > 8) return false;
      for (auto seg : segments)
        if (seg.size() > 32) return false;
    }
    if (!std::ranges::all_of(key, [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    if (!std::ranges::all_of(value, value_char)) continue;
    if (key == "title" && !decode_text(value, 256, 192)) return false;
    if (key == "msg" && !decode_text(value, 2732, 2048)) return false;
    fields[std::string(key)] = std::string(value);
  }
  auto get = [&](std::string_view k) -> std::optional<std::string_view> {
    auto it = fields.find(k);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->second);
  };

  std::string id(get("id").value_or(""));
  if (!id.empty()) {
    auto segments = split(id, '/');
    if (segments.size() > 8) return false;
    // Stricter than the field check above: empty segments, ',' and '=' are refused here, so "a//b"
    // rejects the report.
    for (auto seg : segments)
      if (seg.empty() || seg.size() > 32 || !std::ranges::all_of(seg, name_char)) return false;
  }
  auto state_text = get("state");
  if (!state_text) return false;
  // Clearing without an id empties the map. With "build" it removes "build" and "build/test" but
  // leaves "builder", because the character after the prefix must be a slash.
  if (*state_text == "clear") {
    const std::size_t before = programs_.size();
    if (id.empty()) {
      programs_.clear();
    } else {
      std::erase_if(programs_, [&](const auto& entry) {
        return entry.first == id || (entry.first.size() > id.size() && entry.first.starts_with(id) &&
                                     entry.first[id.size()] == '/');
      });
    }
    return programs_.size() != before;
  }
  auto state = state_of(*state_text);
  if (!state) return false;

  proto::ProgramStatus status;
  status.id = id;
  status.state = *state;
  if (*state == proto::ProgramState::Blocked) {
    if (auto kind = get("kind")) {
      if (*kind == "permission") status.kind = proto::ProgramInputKind::Permission;
      if (*kind == "question") status.kind = proto::ProgramInputKind::Question;
      if (*kind == "auth") status.kind = proto::ProgramInputKind::Auth;
    }
  }
  if (*state == proto::ProgramState::Working || *state == proto::ProgramState::Blocked) {
    // At most three digits keeps stoi within range. A value such as 250 is left out while the rest
    // of the report still counts.
    if (auto progress = get("progress");
        progress && !progress->empty() && progress->size() <= 3 &&
        std::ranges::all_of(*progress, [](char c) { return c >= '0' && c <= '9'; })) {
      const int value = std::stoi(std::string(*progress));
      if (value <= 100) status.progress = static_cast<std::uint8_t>(value);
    }
  }
  if (auto app = get("app"); app && !app->empty() && app->size() <= 32 && std::ranges::all_of(*app, name_char))
    status.app = std::string(*app);
  if (auto title = get("title")) status.title = decode_text(*title, 256, 192);
  if (auto msg = get("msg")) status.message = decode_text(*msg, 2732, 2048);

  if (next_seq_ != UINT64_MAX) ++next_seq_;
  auto it = programs_.find(id);
  if (it != programs_.end()) {
    // A repeated identical report renews its place in the eviction order but keeps its old time
    // and signals no change. A done report already hidden by a cutoff therefore stays hidden when
    // it is sent again.
    it->second.seq = next_seq_;
    if (it->second.status == status) return false;
  } else if (programs_.size() >= kMaxPrograms) {
    // A new id arriving at a full map pushes out the entry whose last report is the oldest,
    // whatever its state.
    auto oldest = std::ranges::min_element(programs_, {}, [](const auto& e) { return e.second.seq; });
    programs_.erase(oldest);
  }
  programs_.insert_or_assign(id, Entry{std::move(status), base::Timestamp::from_ms(base::now_ms()), next_seq_});
  return true;
}

bool ProgramTracker::end_command() {
  using enum proto::ProgramState;
  return std::erase_if(programs_, [](const auto& e) {
           const auto s = e.second.status.state;
           return s == Idle || s == Working || s == Blocked;
         }) > 0;
}

std::optional<std::pair<proto::ProgramStatus, base::Timestamp>> ProgramTracker::report(
    std::optional<base::Timestamp> cutoff) const {
  const Entry* best = nullptr;
  for (const auto& [id, entry] : programs_) {
    const auto s = entry.status.state;
    // A report stamped exactly at the cutoff is left out as well. Blocked, working and idle
    // reports ignore the cutoff.
    if (cutoff && (s == proto::ProgramState::Done || s == proto::ProgramState::Error) && entry.updated_at <= *cutoff)
      continue;
    if (!best) {
      best = &entry;
      continue;
    }
    const int p = program_state_priority(s), bp = program_state_priority(best->status.state);
    // Ids come in byte order, so an equal one met later never wins.
    if (p < bp || (p == bp && entry.updated_at > best->updated_at)) best = &entry;
  }
  if (!best) return std::nullopt;
  // A copy, so the app borrowed below does not end up in the stored entry.
  proto::ProgramStatus shown = best->status;
  if (!shown.app) {
    std::string_view ancestor = shown.id;
    // Walks up one segment at a time: "a/b/c" looks at "a/b", then "a", and stops at the first
    // that has an app. Ancestors the cutoff hid from the choice above can still lend theirs.
    while (!shown.app) {
      const auto slash = ancestor.rfind('/');
      if (slash == std::string_view::npos) break;
      ancestor = ancestor.substr(0, slash);
      if (auto it = programs_.find(ancestor); it != programs_.end() && it->second.status.app)
        shown.app = it->second.status.app;
    }
  }
  return std::pair{std::move(shown), best->updated_at};
}

}  // namespace tavik::engine
