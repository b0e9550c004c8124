#pragma once
// What a development server is, read from its command line alone: the kind
// shown to the person (with a score that orders a project's servers), an
// identity of the command that ignores the port it was given, and whether
// it is a sign-in step rather than a server.
//
//   framework({"node", "node_modules/vite/bin/vite.js"})  // {"Vite", 100}
//   command_identity({"vite", "--port", "5173"})           // "vite"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::preview {

struct Listener;

struct ServerKind {
  std::string_view name;
  std::uint8_t score = 0;
  friend bool operator==(const ServerKind&, const ServerKind&) = default;
};

ServerKind framework(const std::vector<std::string>& command);

// The tokens without the port options and their values, joined by NUL.
std::string command_identity(const std::vector<std::string>& command);

// "gh auth login", "npm run login" and the like; the program itself is
// never looked at.
bool is_sign_in_command(const Listener& listener);
bool is_sign_in_command(const std::vector<std::string>& command);

// A port written in decimal with an optional leading '+' ("+8000", "00080").
std::optional<std::uint16_t> decimal_port(std::string_view token);

// The stem of the last component of `path`: "vite" for "a/vite.js"; ".env"
// and ".." stay whole; empty when the path ends without a plain name.
std::string path_stem(std::string_view path);

}  // namespace tavik::preview
