#include "harness/crash_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace tavik::harness {

namespace {

struct Marker {
  std::string_view text;  // as searched: lower case
  bool kept;              // the marker stays readable and the value follows it
};

// Searched in a copy lowered in A to Z only; on equal starts the earlier wins.
constexpr std::array<Marker, 10> kMarkers{{
    {"bearer ", true},
    {"basic ", true},
    {"sk-", false},   // OpenAI secret keys
    {"ghp_", false},  // GitHub personal access tokens
    {"xox", false},   // Slack tokens
    {"api_key=", true},
    {"token=", true},
    {"password=", true},
    {"secret=", true},
    {"authorization:", true},
}};
constexpr std::size_t kAuthorization = 9;

// One character of `text` at `at`: its length, and whether it is Unicode
// white space. Bytes that are not well-formed UTF-8 count one by one.
std::pair<std::size_t, bool> char_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  auto c = base::decode_utf8(rest);
  if (!c) return {1, false};
  return {text.size() - at - rest.size(), base::is_white_space(*c)};
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool ends_value(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '"':
    case '&':
    case '\'':
    case ',':
    case ';':
    case '<':
    case '>':
      return true;
    default:
      return char_at(text, at).second;
  }
}

std::size_t skip_blanks_and_quotes(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    auto [len, white] = char_at(text, at);
    if (!white && !is_quote(text[at])) break;
    at += len;
  }
  return at;
}

std::size_t value_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !ends_value(text, at)) at += char_at(text, at).first;
  return at;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_base64url(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// After "Authorization:": the credential follows its scheme word ("Bearer
// x", "Basic x", "token x"); a value of one word is the credential itself.
std::size_t after_scheme(std::string_view text, std::size_t at) {
  std::size_t word = at;
  while (word < text.size() && is_ascii_letter(text[word])) ++word;
  if (word == at || word >= text.size() || !char_at(text, word).second) return at;
  std::size_t next = word;
  while (next < text.size() && char_at(text, next).second) next += char_at(text, next).first;
  if (next >= text.size() || ends_value(text, next)) return at;
  return next;
}

// A JSON Web Token from `at` ("eyJ", then three dotted base64url parts):
// its end, or none.
std::optional<std::size_t> jwt_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < text.size() && is_base64url(text[i])) ++i;
    if (part < 2) {
      if (i == start || i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  return i;
}

// An AWS access key id from `at` ("AKIA" and at least 16 upper-case
// letters or digits): its end, or none.
std::optional<std::size_t> aws_key_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 4;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9'))) ++i;
  if (i - at < 20) return std::nullopt;
  return i;
}

struct Found {
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
};

// The next occurrence of `prefix` at or after `from` that `end_of` accepts.
template <class EndOf>
Found next_token(std::string_view text, std::string_view prefix, std::size_t from, EndOf end_of) {
  for (std::size_t at = text.find(prefix, from); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (auto end = end_of(text, at)) return {at, *end};
  }
  return {};
}

}  // namespace

void StderrTail::push(std::string line, std::size_t keep) {
  std::lock_guard lock(mutex);
  lines.push_back(std::move(line));
  while (lines.size() > keep) lines.pop_front();
}

std::string redact_credentials(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < kMarkers.size(); ++i) {
      const std::size_t at = lower.find(kMarkers[i].text, cursor);
      if (at < start) {
        start = at;
        which = i;
      }
    }
    // Whole tokens found by their shape, in the text's own letter case.
    const Found jwt = next_token(text, "eyJ", cursor, jwt_end);
    const Found aws = next_token(text, "AKIA", cursor, aws_key_end);
    const Found* token = nullptr;
    for (const Found* f : {&jwt, &aws})
      if (f->start < start && (!token || f->start < token->start)) token = f;

    if (token) {
      out.append(text.substr(cursor, token->start - cursor));
      out += kRedacted;
      cursor = token->end;
      continue;
    }
    if (start == std::string_view::npos) {
      out.append(text.substr(cursor));
      return out;
    }
    const Marker& marker = kMarkers[which];
    const std::size_t marker_end = start + marker.text.size();
    std::size_t value = skip_blanks_and_quotes(text, marker.kept ? marker_end : start);
    if (which == kAuthorization) value = after_scheme(text, value);
    const std::size_t end = value_end(text, value);
    out.append(text.substr(cursor, value - cursor));
    out += kRedacted;
    cursor = std::max(marker_end, end);
  }
}

std::string crash_message(std::string_view label, std::optional<int> wait_status, StderrTail& tail) {
  std::string how;
  if (!wait_status) {
    how = "still running";
  } else if (const int low = *wait_status & 0x7F; low == 0) {
    how = fmt::format("exit code {}", (*wait_status >> 8) & 0xFF);
  } else if (low != 0x7F) {
    how = fmt::format("killed by signal {}", low);
  } else {
    how = "unknown exit";
  }
  std::string joined;
  {
    std::lock_guard lock(tail.mutex);
    if (tail.lines.empty()) return fmt::format("{} exited unexpectedly ({})", label, how);
    for (std::size_t i = 0; i < tail.lines.size(); ++i) {
      if (i) joined += '\n';
      joined += tail.lines[i];
    }
    if (joined.size() > kCrashTailBytes) {
      std::size_t cut = joined.size() - kCrashTailBytes;
      while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
      joined.erase(0, cut);
    }
  }
  return fmt::format("{} exited unexpectedly ({}): {}", label, how, redact_credentials(joined));
}

int wait_status(const platform::ExitStatus& status) {
  return status.signalled ? (status.code & 0x7F) : ((status.code & 0xFF) << 8);
}

}  // namespace tavik::harness
