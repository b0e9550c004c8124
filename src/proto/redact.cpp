#include "proto/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

using unicode::ascii_lower;
using unicode::is_ascii_alnum;
using unicode::is_ascii_alpha;
using unicode::is_ascii_digit;

constexpr char kEscape = '\x1b';

constexpr std::string_view kSecretKeyWords[] = {"token", "secret", "password", "passwd", "key",
                                                "code",  "state",  "verifier", "session", "cookie",
                                                "auth",  "credential", "otp"};
constexpr std::string_view kSecretNameWords[] = {"webhook", "passphrase", "privatekey"};
constexpr std::string_view kSecretNameParts[] = {"pwd", "pat", "dsn", "pass", "passwd", "private"};
constexpr std::string_view kHarmlessBeforeCode[] = {"http", "exit", "error", "status", "return", "response"};
constexpr std::string_view kAuthSchemes[] = {"ntlm", "hawk", "basic", "token", "bearer", "digest", "apikey",
                                             "negotiate"};

constexpr std::string_view kLeadingChars = "\"'(,-[`{";
constexpr std::string_view kQuoteChars = "\"'`";
constexpr std::string_view kTokenOpeners = "\"'([<{`";
constexpr std::string_view kTokenClosers = "\"'.,;:)]}>`!?";
constexpr std::string_view kValueDelimiters = "\"'`,;)}]";

constexpr std::string_view kWebhookHosts[] = {
    "discord.com",     "discordapp.com",   "canary.discord.com", "ptb.discord.com",    "hooks.slack.com",
    "maker.ifttt.com", "hooks.zapier.com", "api.telegram.org",   "outlook.office.com", "chat.googleapis.com",
};
constexpr std::string_view kOfficeWebhookSuffix = ".webhook.office.com";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

template <std::size_t N>
bool any_equals(const std::string_view (&words)[N], std::string_view text) {
  return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

template <std::size_t N>
bool any_contained(const std::string_view (&words)[N], std::string_view text) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_key_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_token_char(char c) { return is_ascii_alnum(c) || in("+-./=_", c); }

struct TokenFamily {
  std::string_view prefix;
  std::size_t min_size;
  bool needs_dot = false;
  // Exactly min_size upper-case letters and digits, so that words such as
  // "ASIAN-PACIFIC" stay.
  bool exact_upper = false;
};

// Published prefixes of common credential families.
constexpr TokenFamily kTokenFamilies[] = {
    {"eyJ", 21, true},  // compact JSON Web Token: Base64url of `{"`
    {"sk-", 11},        {"sk_", 11},  {"pk_", 11},    {"rk_", 11},   {"ghp_", 12}, {"gho_", 12},
    {"ghu_", 12},       {"ghs_", 12}, {"ghr_", 12},   {"github_pat_", 19},         {"xai-", 12},
    {"xoxb-", 13},      {"xoxp-", 13},                {"glpat-", 14}, {"AKIA", 12}, {"ya29.", 13},
    {"ASIA", 20, false, true},  // AWS temporary access key id
};

bool is_upper_alnum(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }

// The fewest bytes a family's token has. Most words of an output have
// fewer, and every word is asked about: they are answered at once.
constexpr std::size_t kShortestToken = std::ranges::min(kTokenFamilies, {}, &TokenFamily::min_size).min_size;
static_assert(kShortestToken <= 32, "a word too short for every family is also too short for a long opaque key");

bool looks_like_token(std::string_view text) {
  if (text.size() < kShortestToken) return false;
  for (const TokenFamily& family : kTokenFamilies) {
    if (!text.starts_with(family.prefix)) continue;
    if (family.exact_upper) {
      if (text.size() == family.min_size && std::all_of(text.begin(), text.end(), is_upper_alnum)) return true;
      continue;
    }
    if (text.size() >= family.min_size && (!family.needs_dot || contains(text, "."))) return true;
  }
  // Long opaque keys and digests, but not paths or relative references.
  if (text.size() < 32 || text.starts_with('.') || text.starts_with('/') || text.starts_with('~')) return false;
  if (std::count(text.begin(), text.end(), '/') > 2 || contains(text, "..")) return false;
  if (!std::all_of(text.begin(), text.end(), is_token_char)) return false;
  return std::any_of(text.begin(), text.end(), is_ascii_digit) && std::any_of(text.begin(), text.end(), is_ascii_alpha);
}

// A grouped one-time or device code such as "ABCD-1234".
bool is_code_like(std::string_view text) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('-', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.size() < 4) return false;
    if (!std::all_of(part.begin(), part.end(), is_upper_alnum)) return false;
    ++parts;
    if (end == text.size()) break;
    start = end + 1;
  }
  return parts >= 2 && std::any_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_env_name(std::string_view text) {
  if (text.size() < 2 || !(text[0] >= 'A' && text[0] <= 'Z')) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_'; });
}

std::string_view trim_non_alnum(std::string_view text) {
  while (!text.empty() && !is_ascii_alnum(text.front())) text.remove_prefix(1);
  while (!text.empty() && !is_ascii_alnum(text.back())) text.remove_suffix(1);
  return text;
}

// The position of the closing `quote` at or after `from`; a backslash makes
// the next character ordinary.
std::size_t find_closing(std::string_view word, std::size_t from, char quote) {
  for (std::size_t i = from; i < word.size(); ++i) {
    if (word[i] == '\\') {
      ++i;
    } else if (word[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_webhook_host(std::string_view host) {
  return any_equals(kWebhookHosts, host) || host.ends_with(kOfficeWebhookSuffix);
}

std::string redact_url(std::string_view core) {
  const std::size_t scheme_end = core.find("://") + 3;
  std::string out(core.substr(0, scheme_end));
  std::string_view rest = core.substr(scheme_end);
  const std::size_t cut = rest.find_first_of("?#");
  const bool had_query = cut != std::string_view::npos;
  if (had_query) rest = rest.substr(0, cut);

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedactedMarker;
    host = authority.substr(at + 1);
    out += authority.substr(at);
  } else {
    out += authority;
  }
  std::string host_name = ascii_lower(host.substr(0, host.find(':')));
  // "hooks.slack.com." names the same host.
  while (host_name.ends_with('.')) host_name.pop_back();

  if (is_webhook_host(host_name) && path.size() >= 2) {
    out += '/';
    out += kRedactedMarker;
  } else {
    std::size_t start = 0;
    while (start <= path.size() && !path.empty()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view segment = path.substr(start, end - start);
      if (start > 0) out += '/';
      out += (looks_like_token(segment) || is_code_like(segment)) ? kRedactedMarker : segment;
      if (end == path.size()) break;
      start = end + 1;
    }
  }
  if (had_query) out += "?\u2026";
  return out;
}

// Rewrites a word that the scanner does not handle as a key and its value.
std::string redact_token(std::string_view word, std::string_view previous_word) {
  std::size_t begin = 0;
  while (begin < word.size() && in(kTokenOpeners, word[begin])) ++begin;
  std::size_t end = word.size();
  while (end > begin && in(kTokenClosers, word[end - 1])) --end;
  if (begin == end) return std::string(word);
  // A marker ending the word keeps its bracket ("https://hooks.slack.com/[redacted]").
  if (end < word.size() && word[end] == ']') {
    const std::string_view before = word.substr(0, end + 1);
    if (before.ends_with(kRedactedMarker) || before.ends_with(kCodeMarker)) ++end;
  }
  const std::string_view core = word.substr(begin, end - begin);

  std::string rewritten;
  const std::string_view previous = trim_non_alnum(previous_word);
  if (previous == "basic" || previous == "bearer") {
    rewritten = kRedactedMarker;
  } else if (contains(core, "://")) {
    rewritten = redact_url(core);
  } else {
    bool done = false;
    for (char separator : {'=', ':'}) {
      const std::size_t at = core.find(separator);
      if (at == std::string_view::npos || at + 1 == core.size()) continue;
      const std::string_view key = core.substr(0, at);
      std::size_t kb = 0;
      std::size_t ke = key.size();
      const auto keep = [](char c) { return is_ascii_alnum(c) || c == '_'; };
      while (kb < ke && !keep(key[kb])) ++kb;
      while (ke > kb && !keep(key[ke - 1])) --ke;
      if (any_contained(kSecretKeyWords, ascii_lower(key.substr(kb, ke - kb)))) {
        rewritten = std::string(key) + separator + std::string(kRedactedMarker);
        done = true;
        break;
      }
    }
    if (!done) {
      if (looks_like_token(core)) {
        rewritten = kRedactedMarker;
      } else if (is_code_like(core)) {
        rewritten = kCodeMarker;
      } else {
        rewritten = core;
      }
    }
  }
  return std::string(word.substr(0, begin)) + rewritten + std::string(word.substr(end));
}

std::string redact_value(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size() && in(kValueDelimiters, word[begin])) ++begin;
  std::size_t end = word.size();
  while (end > begin && in(kValueDelimiters, word[end - 1])) --end;
  if (begin == end) return std::string(word);
  const std::string_view core = word.substr(begin, end - begin);
  // A value redacted before is left as it is: recorded output may be
  // redacted again where it is shown.
  for (std::string_view marker : {kRedactedMarker, kCodeMarker}) {
    const std::string_view from = word.substr(begin);
    if (from.starts_with(marker) &&
        std::all_of(from.begin() + static_cast<std::ptrdiff_t>(marker.size()), from.end(),
                    [](char c) { return in(kValueDelimiters, c); }))
      return std::string(word);
  }
  return std::string(word.substr(0, begin)) + std::string(is_code_like(core) ? kCodeMarker : kRedactedMarker) +
         std::string(word.substr(end));
}

struct KeyVerdict {
  bool secret = false;
  bool header = false;
};

KeyVerdict judge_key(std::string_view key, std::string_view previous_word) {
  const std::string lower = ascii_lower(key);
  if (lower == "authorization" || lower == "proxy-authorization") return {true, true};
  if (lower == "access" || lower == "refresh") return {true, false};
  // "exit code: 1" and "HTTP code: 404" are no secrets.
  const bool harmless_code = lower == "code" && any_equals(kHarmlessBeforeCode, trim_non_alnum(previous_word));
  if (!harmless_code && any_contained(kSecretKeyWords, lower)) return {true, false};
  if (any_contained(kSecretNameWords, lower)) return {true, false};
  std::size_t start = 0;
  while (start <= lower.size()) {
    const std::size_t end = std::min(lower.find_first_of("-._", start), lower.size());
    if (any_equals(kSecretNameParts, std::string_view(lower).substr(start, end - start))) return {true, false};
    start = end + 1;
  }
  return {};
}

std::string_view last_component(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Programs whose command lines show a password glued to "-p".
constexpr std::string_view kGluedPasswordPrograms[] = {"mysql",     "mysqldump", "mysqladmin", "mysqlimport",
                                                       "mysqlshow", "mysqlcheck", "mariadb",   "mariadb-dump"};
// Options whose value is "user:password".
constexpr std::string_view kLoginOptions[] = {"-u", "--user", "-U", "--proxy-user"};

// Rewrites the output word by word. Each word is examined as soon as it ends,
// in the state the words before it left; a word may be split and its pieces
// processed in turn, each piece handing back what is left of the word. The
// cost stays linear in the word: scans whose answer holds for every later
// piece of it (no "://" in it, a run of leading characters) are remembered.
class RedactScanner {
 public:
  // Keeps at least the last `keep` bytes of what it writes; the rest is let
  // go as it goes.
  explicit RedactScanner(std::size_t keep = std::string::npos) : keep_(keep) {}

  std::string run(std::string_view text) {
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
      const unicode::Char ch = unicode::decode(text, i);
      if (!unicode::is_white_space(ch.code)) {
        if (word_start == std::string_view::npos) word_start = i;
        i += ch.size;
        continue;
      }
      if (word_start != std::string_view::npos) {
        end_word(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
      // A tab after a key sets its value apart as "=" would ("token\tX").
      if (ch.code == '\t' && state_ == State::AwaitSeparator) lone_flag_ = true;
      // A value may follow its key on the next line, but a lone key, an open
      // quote or an authorization header ends with its line.
      if (ch.code == '\n') {
        if (state_ == State::AwaitSeparator || state_ == State::InQuote || state_ == State::AfterScheme)
          state_ = State::Normal;
        glued_password_line_ = false;
        login_line_ = false;
        sshpass_line_ = false;
        line_words_ = 0;
      }
      pending_.append(text.substr(i, ch.size));
      i += ch.size;
    }
    if (word_start != std::string_view::npos) end_word(text.substr(word_start));
    output_ += pending_;
    return std::move(output_);
  }

 private:
  enum class State { Normal, AwaitSeparator, AwaitValue, InQuote, AfterScheme };

  void end_word(std::string_view word) {
    process(word);
    ++line_words_;
    previous_word_ = ascii_lower(word);
    const std::string_view program = last_component(previous_word_);
    if (any_equals(kGluedPasswordPrograms, program)) glued_password_line_ = true;
    if (program == "curl") login_line_ = true;
    if (program == "sshpass") sshpass_line_ = true;
    // A netrc entry, "machine host login me password X", on one line or
    // with each of its words opening a line of its own.
    constexpr std::string_view kNetrcWords[] = {"machine", "default", "login", "password", "passwd", "account"};
    if (previous_word_ == "machine" || previous_word_ == "default") {
      netrc_entry_ = true;
    } else if (line_words_ == 1 && !any_equals(kNetrcWords, previous_word_)) {
      netrc_entry_ = false;
    }
  }

  void emit(std::string_view text) {
    output_ += pending_;
    pending_.clear();
    output_ += text;
    // Let go of all but the kept end once twice that much is held, so the
    // erasing costs no more than the writing.
    if (keep_ != std::string::npos && output_.size() > 2 * keep_ + 1024)
      output_.erase(0, output_.size() - keep_ - 4);
  }

  void emit(char c) { emit(std::string_view(&c, 1)); }

  void process(std::string_view word) {
    while (!word.empty()) word = step(word);
  }

  // Handles the start of `word`; returns the rest still to be handled.
  std::string_view step(std::string_view word) {
    switch (state_) {
      case State::Normal:
        return plain(word);
      case State::AwaitSeparator: {
        const std::size_t size = word.starts_with("=>") ? 2 : (word[0] == ':' || word[0] == '=') ? 1 : 0;
        if (size == 0) {
          // A flag or a compound name holding a secret takes the next word
          // of its line as its value ("--password hunter2", "api-key x").
          state_ = State::Normal;
          if (lone_flag_ && !word.starts_with('-')) return value(word);
          return plain(word);
        }
        emit(word.substr(0, size));
        state_ = State::AwaitValue;
        return word.substr(size);
      }
      case State::AwaitValue:
        if (word == ":" || word == "=" || word == "=>") {
          emit(word);
          return {};
        }
        state_ = State::Normal;
        return value(word);
      case State::InQuote:
      case State::AfterScheme:
        return continuation(word);
    }
    return {};
  }

  // The leading characters of `word`: a run already scanned for the word
  // this piece belongs to is not scanned again. Pieces never reach past the
  // end of the word they were cut from, and the words of the text come in
  // order, so a scan is remembered only when it reaches further.
  std::size_t leading_run(std::string_view word) {
    const char* end = word.data() + word.size();
    if (word.data() >= lead_from_ && word.data() <= lead_to_ && end <= lead_end_)
      return static_cast<std::size_t>(std::min(lead_to_, end) - word.data());
    std::size_t lead = 0;
    while (lead < word.size() && in(kLeadingChars, word[lead])) ++lead;
    if (end > lead_end_) {
      lead_from_ = word.data();
      lead_to_ = word.data() + lead;
      lead_end_ = end;
    }
    return lead;
  }

  // Whether `word` holds "://"; known at once for a piece of a word found to
  // hold none.
  bool holds_scheme(std::string_view word) {
    const char* end = word.data() + word.size();
    if (word.data() >= plain_from_ && end <= plain_end_) return false;
    if (contains(word, "://")) return true;
    if (end > plain_end_) {
      plain_from_ = word.data();
      plain_end_ = end;
    }
    return false;
  }

  // A password glued to "-p" on a database client's line, or the password of
  // a "user:password" login option.
  bool login_secret(std::string_view word) {
    // sshpass takes its password as the word after "-p".
    if (sshpass_line_ && word == "-p") {
      emit(word);
      state_ = State::AwaitSeparator;
      lone_flag_ = true;
      return true;
    }
    if (glued_password_line_ && word.size() > 2 && word.starts_with("-p") && word[2] != '-') {
      emit("-p");
      emit(kRedactedMarker);
      return true;
    }
    if (login_line_ && any_equals(kLoginOptions, previous_word_)) {
      const std::size_t colon = word.find(':');
      if (colon != std::string_view::npos && colon > 0 && colon + 1 < word.size()) {
        emit(word.substr(0, colon + 1));
        emit(kRedactedMarker);
        return true;
      }
    }
    return false;
  }

  std::string_view plain(std::string_view word) {
    if (login_secret(word)) return {};
    const std::size_t lead = leading_run(word);
    const char open_quote = (lead > 0 && in(kQuoteChars, word[lead - 1])) ? word[lead - 1] : '\0';
    const std::string_view body = word.substr(lead);

    std::size_t key_size = 0;
    while (key_size < body.size() && is_key_char(body[key_size])) ++key_size;
    const std::string_view key = body.substr(0, key_size);
    if (key.empty() || key.size() > 64 || !is_ascii_alpha(key[0]) || looks_like_token(key) || is_code_like(key))
      return fallback(word);

    // A quoted JSON key: skip its closing quote before the separator.
    std::size_t rest = key_size;
    if (open_quote != '\0' && rest < body.size() && body[rest] == open_quote) ++rest;
    std::size_t separator = 0;
    if (rest < body.size()) {
      const std::string_view after = body.substr(rest);
      if (after.starts_with("=>")) {
        separator = 2;
      } else if (after[0] == ':' || after[0] == '=') {
        separator = 1;
      } else {
        return fallback(word);
      }
      // A URL scheme is not a key.
      if (after.substr(separator).starts_with("//")) return fallback(word);
    }

    const std::size_t value_start = lead + rest + separator;
    const std::string_view value_text = word.substr(value_start);
    KeyVerdict verdict = judge_key(key, previous_word_);
    if (!verdict.secret && separator == 1 && body[rest] == '=' && !value_text.empty() && is_env_name(key))
      verdict = {true, false};

    if (verdict.secret) {
      header_ = verdict.header;
      if (separator == 0) {
        emit(redact_token(word, previous_word_));
        state_ = State::AwaitSeparator;
        // "--password", "api-key", "client_secret": not a word of prose; nor
        // a bare "password" that opens its line or stands in a netrc entry.
        const std::string lower_key = ascii_lower(key);
        const bool bare_password =
            (lower_key == "password" || lower_key == "passwd") && lead == 0 && key_size == body.size() && netrc_entry_;
        lone_flag_ = open_quote == '\0' &&
                     ((lead > 0 && word[lead - 1] == '-') || key.find_first_of("-._") != std::string_view::npos ||
                      bare_password);
        return {};
      }
      emit(word.substr(0, value_start));
      state_ = State::AwaitValue;
      return value_text;
    }
    if (separator == 0 || value_text.empty()) return fallback(word);
    emit(word.substr(0, value_start));
    return value_text;
  }

  std::string_view fallback(std::string_view word) {
    if (word.size() >= 2 && in(kQuoteChars, word[0])) {
      const std::size_t close = find_closing(word, 1, word[0]);
      if (close != std::string_view::npos && close + 1 < word.size()) {
        emit(redact_token(word.substr(0, close + 1), previous_word_));
        return word.substr(close + 1);
      }
    }
    if (!holds_scheme(word)) {
      const std::size_t comma = word.find(',');
      if (comma != std::string_view::npos && comma + 1 < word.size()) {
        // The piece ends at its only comma, so it splits no further.
        process(word.substr(0, comma + 1));
        return word.substr(comma + 1);
      }
      // "k=v;k=v", as in a connection string: each pair on its own.
      const std::size_t semicolon = word.find(';');
      if (comma == std::string_view::npos && semicolon != std::string_view::npos && semicolon + 1 < word.size()) {
        process(word.substr(0, semicolon + 1));
        return word.substr(semicolon + 1);
      }
    }
    emit(redact_token(word, previous_word_));
    return {};
  }

  std::string_view value(std::string_view word) {
    const char q = word[0];
    const bool quoted = in(kQuoteChars, q);
    if (!header_) {
      if (word == "{") {  // an object: its members are scanned as they come
        emit(word);
        return {};
      }
      if (!quoted) {
        emit(redact_value(word));
        return {};
      }
      emit(q);
      if (word.size() == 1) {
        enter(State::InQuote, q, false);
        return {};
      }
      const std::size_t close = find_closing(word, 1, q);
      if (close == std::string_view::npos) {
        emit(kRedactedMarker);
        enter(State::InQuote, q, true);
        return {};
      }
      const std::string_view content = word.substr(1, close - 1);
      if (!content.empty())
        emit(content == kRedactedMarker || content == kCodeMarker ? content
             : is_code_like(content)                              ? kCodeMarker
                                                                  : kRedactedMarker);
      emit(q);
      return word.substr(close + 1);
    }
    if (!quoted) {
      scheme_check(word, State::AfterScheme, '\0');
      return {};
    }
    emit(q);
    if (word.size() == 1) {
      enter(State::InQuote, q, false);
      return {};
    }
    const std::size_t close = find_closing(word, 1, q);
    if (close == std::string_view::npos) {
      scheme_check(word.substr(1), State::InQuote, q);
      return {};
    }
    if (close > 1) emit(kRedactedMarker);
    emit(q);
    return word.substr(close + 1);
  }

  // The first word of an authorization value is kept when it names a scheme;
  // either way the rest of the value is replaced.
  void scheme_check(std::string_view content, State next, char quote) {
    if (any_equals(kAuthSchemes, ascii_lower(content))) {
      emit(content);
      return enter(next, quote, false);
    }
    emit(kRedactedMarker);
    enter(next, quote, true);
  }

  std::string_view continuation(std::string_view word) {
    const std::size_t close =
        state_ == State::InQuote ? find_closing(word, 0, quote_) : std::string_view::npos;
    const std::string_view before = word.substr(0, close);
    if (redacted_) {
      pending_.clear();
    } else if (!before.empty()) {
      emit(kRedactedMarker);
      redacted_ = true;
    }
    if (close == std::string_view::npos) return {};
    state_ = State::Normal;
    emit(quote_);
    return word.substr(close + 1);
  }

  void enter(State state, char quote, bool redacted) {
    state_ = state;
    quote_ = quote;
    redacted_ = redacted;
  }

  std::size_t keep_;
  std::string output_;
  std::string pending_;        // white space read but not yet written
  std::string previous_word_;  // ASCII-lower-cased
  State state_ = State::Normal;
  bool header_ = false;    // the key was an authorization header
  char quote_ = '\0';      // the open quote of `InQuote`
  bool redacted_ = false;  // a marker stands for the current secret already
  bool lone_flag_ = false;  // the key of `AwaitSeparator` takes a separate value
  bool glued_password_line_ = false;  // a database client was named on this line
  bool login_line_ = false;           // curl was named on this line
  bool sshpass_line_ = false;         // sshpass was named on this line
  bool netrc_entry_ = false;          // the words since "machine" are a netrc entry's
  std::size_t line_words_ = 0;        // words ended on this line so far
  // Remembered scans: [lead_from_, lead_to_) is a run of leading characters
  // of a word ending at lead_end_; [plain_from_, plain_end_) holds no "://".
  const char* lead_from_ = nullptr;
  const char* lead_to_ = nullptr;
  const char* lead_end_ = nullptr;
  const char* plain_from_ = nullptr;
  const char* plain_end_ = nullptr;
};

// A line as a key's body is written: base64 only (its line break aside).
bool key_body_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

// What may stand inside a key block besides its body: the headers of an
// encrypted key and the blank line after them.
bool key_block_line(std::string_view line) {
  return key_body_line(line) || line == "\n" || line == "\r\n" || line.starts_with("Proc-Type:") ||
         line.starts_with("DEK-Info:") || line.starts_with("Comment:");
}

std::string remove_private_keys(std::string_view text) {
  std::string out;
  bool inside = false;
  // Where the lines of `out` that could be a key's body begin: a key's END
  // without its BEGIN (the text was cut inside the key) takes them with it.
  std::size_t body_from = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const bool key = contains(line, "PRIVATE KEY");
    const bool ends = contains(line, "-----END");
    if (inside) {
      // The end of another block (a certificate) does not close the key;
      // a line no key holds, after a BEGIN whose END never came, does.
      if (ends) {
        if (key) inside = false;
        continue;
      }
      if (key_block_line(line)) continue;
      inside = false;
    }
    if (key && contains(line, "-----BEGIN")) {
      out += kPrivateKeyMarker;
      if (line.ends_with('\n')) out += '\n';
      inside = !ends;
      body_from = out.size();
    } else if (key && ends) {
      out.resize(body_from);
      out += kPrivateKeyMarker;
      if (line.ends_with('\n')) out += '\n';
      body_from = out.size();
    } else {
      if (!key_body_line(line)) body_from = out.size() + line.size();
      out += line;
    }
  }
  return out;
}

// --- secret-printing commands ---

// Configuration files of tools that keep their logins in them.
constexpr std::string_view kSecretConfigFiles[] = {".docker/config.json", ".kube/config", "gh/hosts.yml"};

bool names_secret_file(std::string_view argument) {
  const std::string name = ascii_lower(last_component(argument));
  if (std::any_of(std::begin(kSecretConfigFiles), std::end(kSecretConfigFiles), [&](std::string_view file) {
        return argument == file || (argument.ends_with(file) && argument[argument.size() - file.size() - 1] == '/');
      }))
    return true;
  return name.starts_with(".env") || contains(name, "credentials") || name.ends_with(".pem") ||
         name.ends_with(".key") || name.starts_with("id_") || name == ".pgpass" || name == ".pypirc" ||
         name == ".netrc" || name == ".npmrc";
}

bool segment_prints_secrets(const std::vector<std::string_view>& words) {
  constexpr std::string_view kWrappers[] = {"sudo", "exec", "time", "doas", "nohup", "xargs", "command"};
  constexpr std::string_view kShells[] = {"sh", "zsh", "ksh", "bash", "dash", "fish"};
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view component = last_component(words[i]);
    if (any_equals(kWrappers, component)) {
      ++i;
    } else if (const std::size_t eq = words[i].find('='); eq != std::string_view::npos &&
                                                          is_env_name(words[i].substr(0, eq))) {
      ++i;
    } else if (any_equals(kShells, component) && i + 1 < words.size() && words[i + 1].starts_with('-') &&
               contains(words[i + 1], "c")) {
      i += 2;
    } else {
      break;
    }
  }
  if (i == words.size()) return false;
  const std::string_view program = last_component(words[i]);
  const std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  const auto arg = [&](std::size_t n) { return n < args.size() ? args[n] : std::string_view{}; };
  const auto any_arg = [&](auto&& pred) { return std::any_of(args.begin(), args.end(), pred); };
  const auto any_arg_is = [&](std::initializer_list<std::string_view> options) {
    return any_arg([&](std::string_view a) { return std::find(options.begin(), options.end(), a) != options.end(); });
  };
  const auto consecutive = [&](std::string_view first, std::initializer_list<std::string_view> seconds) {
    for (std::size_t n = 0; n + 1 < args.size(); ++n)
      if (args[n] == first && std::find(seconds.begin(), seconds.end(), args[n + 1]) != seconds.end()) return true;
    return false;
  };

  if (program == "printenv") return true;
  if (program == "env")
    return std::all_of(args.begin(), args.end(), [](std::string_view a) { return a.starts_with('-') || contains(a, "="); });
  if (program == "set") return args.empty();
  if (program == "export" || program == "declare" || program == "typeset") return args.empty() || any_arg_is({"-p", "-x"});
  constexpr std::string_view kReaders[] = {"cat", "tac", "bat", "nl", "xxd", "less", "more", "head", "tail", "strings",
                                           "awk", "gawk", "mawk", "sed"};
  const bool in_place = program == "sed" && any_arg([](std::string_view a) {
    return a.starts_with("-i") || a.starts_with("--in-place");
  });
  if (any_equals(kReaders, program) && !in_place)
    return any_arg([](std::string_view a) { return !a.starts_with('-') && names_secret_file(a); });
  if (program == "gpg" || program == "gpg2") return any_arg_is({"-d", "--decrypt"});
  if (program == "base64") return any_arg_is({"-d", "--decode", "-D"});
  if (program == "pass" || program == "gopass") return arg(0) == "cat" || arg(0) == "show";
  if (program == "op") return arg(0) == "read" || arg(0) == "inject" || (arg(0) == "item" && arg(1) == "get");
  if (program == "gh") return arg(0) == "auth" && arg(1) == "token";
  if (program == "aws") return arg(0) == "configure" && (arg(1) == "get" || arg(1) == "export-credentials");
  if (program == "az") return consecutive("account", {"get-access-token"});
  if (program == "gcloud") return consecutive("auth", {"print-access-token", "print-identity-token"});
  if (program == "security") return arg(0) == "find-generic-password" || arg(0) == "find-internet-password";
  return false;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto char_size = [&](std::size_t at) { return at < text.size() ? unicode::decode(text, at).size : 0; };
  while (i < text.size()) {
    if (text[i] != kEscape) {
      out += text[i++];
      continue;
    }
    if (i + 1 == text.size()) break;
    const char kind = text[i + 1];
    if (kind == ']') {
      // Operating-system command: up to BEL, or cut short by another escape.
      std::size_t j = i + 2;
      while (j < text.size()) {
        if (text[j] == '\x07') {
          ++j;
          break;
        }
        if (text[j] == kEscape) {
          j += 1 + char_size(j + 1);
          break;
        }
        ++j;
      }
      i = j;
    } else if (kind == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = std::min(j + 1, text.size());
    } else {
      i += 1 + char_size(i + 1);
    }
  }
  return out;
}

namespace {

// Copies of the output are made only for the passes that change it.
std::string redact(std::string_view output, std::size_t keep) {
  std::string stripped;
  std::string_view text = output;
  if (text.find(kEscape) != std::string_view::npos) text = stripped = strip_ansi(text);
  std::string keyless;
  if (contains(text, "PRIVATE KEY")) text = keyless = remove_private_keys(text);
  std::string out = RedactScanner{keep}.run(text);
  if (out.size() > keep) {
    std::size_t start = out.size() - keep;
    // Never start inside a character (damaged text must not shrink the end
    // by more than three bytes).
    for (int skipped = 0; skipped < 3 && start < out.size() && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80;
         ++skipped)
      ++start;
    out.erase(0, start);
  }
  return out;
}

}  // namespace

std::string redact_command_output(std::string_view output) { return redact(output, std::string::npos); }

std::string redact_command_output_tail(std::string_view output, std::size_t keep) { return redact(output, keep); }

bool command_prints_secrets(std::string_view command_line) {
  std::string line(command_line);
  // Quotes, groupings and an input redirection ("cat<.env") only separate words here.
  for (char& c : line)
    if (in("\"'()`{}<", c)) c = ' ';
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find_first_of("\n&;|", start), line.size());
    const auto words = unicode::split_white_space(std::string_view(line).substr(start, end - start));
    if (!words.empty() && segment_prints_secrets(words)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tavik::proto
