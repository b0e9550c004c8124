/*
 * Text handling for a small HTTP exchange with a browser, with no state kept between calls. On the
 * way in, head_end finds where a request's head stops, parse_request_head reads that head and
 * tells how long the body is, and parse_form_params turns form text into a map. On the way out,
 * page builds the HTML and http_reply wraps it. Malformed input raises no error here: it gives an
 * empty optional, an empty string, a zero length or a skipped piece.
 */
#include "engine/auth/loopback.hpp"

#include <charconv>
#include <limits>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace tavik::engine::loopback {
namespace {

// Carriage return counts as space, so the one left at the end of a line split on line feed never
// sticks to a word of the request line.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Output is not scanned again, so "%2B" gives a real plus sign while a bare "+" gives a space.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A; the index then skips both digits.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is checked only once all bytes are there, since one character may span several escapes:
  // "%C3%A9" is a single letter.
  return base::decode_utf8_lossy(bytes);
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::size_t> read_length(std::string_view text) {
  // Only one sign is dropped, so "++5" fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still exceed size_t; from_chars then reports an error and the length counts
  // as unreadable.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The brand's mark: two offset chevrons, drawn in the text colour.
constexpr std::string_view kMark =
    "<svg width='22' height='19' viewBox='0 0 22 19' fill='none' aria-hidden='true' "
    "xmlns='http://www.w3.org/2000/svg'><path d='M2 2l7 7.5L2 17' stroke='currentColor' "
    "stroke-width='2.6' stroke-linecap='round' stroke-linejoin='round'/><path d='M11 2l7 7.5-7 7.5' "
    "stroke='var(--accent)' stroke-width='2.6' stroke-linecap='round' stroke-linejoin='round'/></svg>";

// Colours are set as variables, which the dark scheme redefines. The mark above draws with
// --accent too, so that name must stay in step with it.
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#fafaf7;--card:#ffffff;--border:#e2dfd5;--text:#181715;"
    "--muted:#6b685f;--accent:#2563eb;--err:#dc2626}"
    "@media (prefers-color-scheme: dark){:root{--bg:#141412;--card:#1c1b19;--border:#2c2a25;"
    "--text:#f5f3ee;--muted:#a8a498;--accent:#3b82f6;--err:#ef4444}}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;padding:1.5rem;background:var(--bg);"
    "color:var(--text);font-family:\"Inter Display\",Inter,-apple-system,BlinkMacSystemFont,\"Segoe UI\","
    "sans-serif;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}"
    "main{width:100%;max-width:24rem;padding:2rem;background:var(--card);border:1px solid var(--border);"
    "border-radius:12px;display:flex;flex-direction:column;gap:1rem}"
    ".brand{display:inline-flex;align-items:center;gap:0.5rem;font-weight:600;font-size:1rem;"
    "letter-spacing:-0.01em}"
    ".brand svg{width:22px;height:19px}"
    "h1{margin:0;font-size:1.25rem;font-weight:600;letter-spacing:-0.015em;display:flex;align-items:center;"
    "gap:0.5rem}"
    "p{margin:0;font-size:0.9375rem;line-height:1.5;color:var(--muted)}"
    ".dot{width:8px;height:8px;border-radius:9999px;flex-shrink:0}"
    ".dot.ok{background:var(--accent)}"
    ".dot.err{background:var(--err)}";

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex. As
    // unsigned, 0xC3 gives 12 and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form_params(std::string_view text) {
  std::map<std::string, std::string> params;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, which would keep the whole text and
    // loop forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    // Splitting comes before decoding, so "%26" or "%3D" inside a value does not cut it. Only the
    // first "=" divides: "a=b=c" gives "b=c" for a.
    params.insert_or_assign(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return params;
}

std::string page(std::string_view title, std::string_view message, bool ok) {
  std::string html;
  html.reserve(4096);
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<meta name=\"robots\" content=\"noindex\"><title>";
  html += title;
  html += " | Vessik</title><style>";
  html += kStyle;
  html += "</style></head><body><main><div class=\"brand\">";
  html += kMark;
  html += "<span>vessik</span></div><h1>";
  html += ok ? "<span class='dot ok' aria-hidden='true'></span>"
             : "<span class='dot err' aria-hidden='true'></span>";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p></main></body></html>";
  return html;
}

std::string http_reply(std::string_view status, std::string_view page) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: ";
  // The length counts bytes, not characters, as HTTP requires.
  reply += std::to_string(page.size());
  reply += "\r\ncache-control: no-store\r\nconnection: close\r\n\r\n";
  reply += page;
  return reply;
}

std::optional<std::size_t> head_end(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // For "GET / HTTP/1.1" and a blank line, the match is at 14 and the result 18, which is also
  // where a body starts.
  return at + 4;
}

// Pass the head alone, cut at head_end: a blank line does not stop the loop, so body lines would
// be read as headers.
RequestHead parse_request_head(std::string_view raw) {
  const std::string head = base::decode_utf8_lossy(raw);
  std::string_view rest(head);
  RequestHead parsed;
  bool first = true;
  bool have_length = false;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (first) {
      first = false;
      std::string_view words = line;
      // Takes the next word off the front of the line, or an empty one when none is left, so a
      // short request line leaves method or path empty.
      auto next_word = [&]() -> std::string_view {
        std::size_t from = 0;
        while (from < words.size() && is_space(words[from])) ++from;
        std::size_t to = from;
        while (to < words.size() && !is_space(words[to])) ++to;
        std::string_view word = words.substr(from, to - from);
        words = words.substr(to);
        return word;
      };
      parsed.method = std::string(next_word());
      const std::string_view target = next_word();
      parsed.path = std::string(target.substr(0, target.find('?')));
      continue;
    }
    // A flag rather than a non-zero length marks success, so a readable "0" also settles it, while
    // an unreadable value lets a later header be tried.
    if (have_length) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_case(line.substr(0, colon), "content-length")) continue;
    if (auto length = read_length(base::trim_ascii_space(line.substr(colon + 1)))) {
      parsed.content_length = *length;
      have_length = true;
    }
  }
  return parsed;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length with no early exit; volatile keeps the compiler
  // from shortening the loop.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differ = static_cast<unsigned char>(
        differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return differ == 0;
}

}  // namespace tavik::engine::loopback
