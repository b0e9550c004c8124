#include "preview/label.hpp"
#include "proto/unicode.hpp"

#include <algorithm>
#include <array>

namespace tavik::preview {
namespace {

std::string_view last_segment(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool is_label_token(std::string_view text, std::string_view extra = {}) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || extra.find(c) != std::string_view::npos;
  });
}


bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

constexpr std::array<std::string_view, 22> kValueless{
    "-u",     "-B",      "-O",      "-E",          "-s",            "-S",           "-I",
    "-q",     "-b",      "-d",      "-i",          "-v",            "-OO",          "-bb",
    "--hot",  "--smol",  "--watch", "--inspect",   "--inspect-brk", "--no-warnings", "--trace-warnings",
    "--enable-source-maps"};

// The package a script inside node_modules belongs to.
std::string_view package_of(std::string_view s) {
  auto at = s.rfind("node_modules/");
  std::string_view r = s.substr(at + 13);
  if (r.starts_with(".bin/")) r.remove_prefix(5);
  if (r.starts_with('@')) {
    auto first = r.find('/');
    if (first == std::string_view::npos) return r;
    auto second = r.find('/', first + 1);
    return second == std::string_view::npos ? r : r.substr(0, second);
  }
  return r.substr(0, r.find('/'));
}

}  // namespace

bool is_secret_flag(std::string_view token) {
  while (token.starts_with('-')) token.remove_prefix(1);
  const std::string lower = proto::unicode::ascii_lower(token);
  static constexpr std::array<std::string_view, 7> kSecret{"token", "secret", "passw", "auth",
                                                           "credential", "cookie", "key"};
  return std::any_of(kSecret.begin(), kSecret.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

std::vector<std::string_view> positional_args(const std::vector<std::string>& tokens, std::size_t from) {
  std::vector<std::string_view> out;
  bool skip = false;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    if (skip) {
      skip = false;
      continue;
    }
    if (t.empty() || !t.starts_with('-')) {
      out.push_back(t);
      continue;
    }
    if (t == "--") continue;
    if (t.find('=') != std::string_view::npos) continue;
    if (is_secret_flag(t)) {
      skip = true;
      continue;
    }
    if (one_of(t, kValueless)) continue;
    skip = true;  // an option followed by its value
  }
  return out;
}

std::string process_label(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return "";
  const std::string exe(last_segment(tokens.front()));
  if (!is_label_token(exe)) return "";
  const std::string lower = proto::unicode::ascii_lower(exe);

  if (tokens.front().find("/deps/") != std::string::npos) {
    auto dash = exe.rfind('-');
    if (dash != std::string::npos && exe.size() - dash - 1 == 16 &&
        std::all_of(exe.begin() + static_cast<long>(dash) + 1, exe.end(), is_hex))
      return "cargo test " + exe.substr(0, dash);
  }

  const bool inline_code = std::any_of(tokens.begin() + 1, tokens.end(), [](const std::string& t) {
    return t == "--print" || t == "--eval" || t == "-c" || t == "-e" || t == "-p";
  });
  const auto positional = positional_args(tokens, 1);

  if (lower.size() >= 6 && lower.starts_with("python")) {
    auto m = std::find(tokens.begin() + 1, tokens.end(), "-m");
    if (m != tokens.end() && m + 1 != tokens.end() && !(m + 1)->starts_with('-') && is_label_token(*(m + 1)))
      return exe + " -m " + *(m + 1);
    if (inline_code || positional.empty()) return exe;
    auto b = last_segment(positional.front());
    return is_label_token(b) ? exe + " " + std::string(b) : exe;
  }

  static constexpr std::array<std::string_view, 6> kRuntimes{"node", "deno", "bun", "ruby", "perl", "php"};
  if (one_of(lower, kRuntimes)) {
    if (inline_code || positional.empty()) return exe;
    std::string_view s = positional.front();
    if (s.find("node_modules/") != std::string_view::npos) {
      auto package = package_of(s);
      return is_label_token(package, "@/") ? std::string(package) : exe;
    }
    auto b = last_segment(s);
    return is_label_token(b) ? exe + " " + std::string(b) : exe;
  }

  static constexpr std::array<std::string_view, 10> kRunners{"npm", "npx",   "pnpm", "yarn",  "bunx",
                                                             "uv",  "uvx",   "go",   "cargo", "dotnet"};
  if (one_of(lower, kRunners)) {
    if (positional.empty()) return exe;
    std::string_view s = positional.front();
    if (lower == "npx" || lower == "uvx" || lower == "bunx")
      return is_label_token(s, "@/") ? exe + " " + std::string(s) : exe;
    const bool runs = s == "run" || s == "x" || s == "exec";
    if (runs && positional.size() > 1 && is_label_token(positional[1], ":"))
      return exe + " " + std::string(s) + " " + std::string(positional[1]);
    static constexpr std::array<std::string_view, 9> kVerbs{"run",   "x",     "exec",  "test",   "dev",
                                                            "start", "serve", "watch", "preview"};
    if (one_of(s, kVerbs)) return exe + " " + std::string(s);
    return exe;
  }
  return exe;
}

}  // namespace tavik::preview
