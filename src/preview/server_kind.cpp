/*
 * Classifies a process from the text of its command tokens, without touching the process or the
 * file system. framework matches path stems and folders against a small table, while
 * command_identity strips port arguments with the help of decimal_port. The registry's fingerprint
 * uses both decimal_port and command_identity, so a change to either alters the fingerprints
 * computed for servers already stored.
 */
#include "preview/server_kind.hpp"

#include <algorithm>
#include <array>

#include "preview/discovery.hpp"
#include "proto/unicode.hpp"

namespace tavik::preview {
namespace {

struct KindRow {
  std::string_view needle;
  ServerKind kind;
};

// Needles must be lower case, as they are compared with lowered tokens. Row order decides when a
// command matches several: an earlier row wins wherever its token stands.
constexpr std::array<KindRow, 4> kKinds{{
    {"vite", {"Vite", 100}},
    {"next", {"Next.js", 100}},
    {"astro", {"Astro", 100}},
    {"miniflare", {"Miniflare", 80}},
}};


std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::uint16_t> decimal_port(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Ten digits at most keep the sum far inside 64 bits, so the range check below sees the true
  // value.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string path_stem(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == "..") return "";
  auto dot = name.rfind('.');
  // A leading dot is part of the name, and only the last extension goes: "vite.config.js" gives
  // "vite.config", which is not "vite".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

ServerKind framework(const std::vector<std::string>& command) {
  for (const auto& row : kKinds) {
    const std::string folder = "/" + std::string(row.needle) + "/";
    const std::string server = std::string(row.needle) + "-server";
    for (const auto& token : command) {
      const std::string lower = proto::unicode::ascii_lower(token);
      if (path_stem(lower) == row.needle || lower.find(folder) != std::string::npos || lower.starts_with(server))
        return row.kind;
    }
  }
  if (!command.empty()) {
    auto exe = last_component(command.front());
    // Exact and case-sensitive, on the program alone: "/usr/bin/node" matches, "nodejs" does not.
    if (exe == "node" || exe == "deno" || exe == "bun") return {"Node HTTP server", 50};
  }
  return {"HTTP server", 40};
}

std::string command_identity(const std::vector<std::string>& command) {
  const bool http_server = std::find(command.begin(), command.end(), "http.server") != command.end();
  std::string out;
  bool first = true;
  bool skip_next = false;
  for (const auto& token : command) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (token == "--port" || token == "-p" || token == "--inspect-port") {
      skip_next = true;
      continue;
    }
    if (token.starts_with("--port=") || token.starts_with("--inspect-port=") || token.starts_with("PORT=")) continue;
    // Bare numbers are dropped only for http.server, which takes its port as a plain argument;
    // elsewhere a number may mean something else and stays.
    if (http_server && decimal_port(token)) continue;
    // A flag rather than a test for empty output, so an empty first token still gets its
    // separator.
    if (!first) out.push_back('\0');
    out += token;
    first = false;
  }
  return out;
}

bool is_sign_in_command(const std::vector<std::string>& command) {
  static constexpr std::array<std::string_view, 8> kWords{"sso",    "auth",   "login",   "oauth",
                                                          "signin", "oauth2", "sign-in", "authenticate"};
  for (std::size_t i = 1; i < command.size(); ++i) {
    // What follows "--" is not searched: {"npm", "run", "dev", "--", "login"} is no sign-in.
    if (command[i] == "--") return false;
    if (std::find(kWords.begin(), kWords.end(), command[i]) != kWords.end()) return true;
  }
  return false;
}

bool is_sign_in_command(const Listener& listener) { return is_sign_in_command(listener.command); }

}  // namespace tavik::preview
