#pragma once
// This machine's TCP connections as the kernel's tables show them
// (/proc/net/tcp and tcp6), for tests that wait on what the other end of a
// connection has done: read what was sent to it, or closed its side.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tavik::testing {

// A connection's row: its state (the kernel's number) and the bytes in its
// send and receive queues.
struct TcpRow {
  unsigned long state = 0;
  unsigned long tx = 0, rx = 0;
};
// The state of a connection whose other end has closed its side.
inline constexpr unsigned long kTcpCloseWait = 0x08;

// The row of the connection from loopback port `local` to port `remote`,
// IPv4 or IPv6; absent when the tables show none.
inline std::optional<TcpRow> tcp_row(std::uint16_t local, std::uint16_t remote) {
  char from[8], to[8];
  std::snprintf(from, sizeof from, ":%04X", local);
  std::snprintf(to, sizeof to, ":%04X", remote);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the headings
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, a, b, state, queues;
      fields >> slot >> a >> b >> state >> queues;
      const auto colon = queues.find(':');
      if (!a.ends_with(from) || !b.ends_with(to) || colon == std::string::npos) continue;
      return TcpRow{std::stoul(state, nullptr, 16), std::stoul(queues.substr(0, colon), nullptr, 16),
                    std::stoul(queues.substr(colon + 1), nullptr, 16)};
    }
  }
  return std::nullopt;
}

}  // namespace tavik::testing
