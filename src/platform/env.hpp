#pragma once
// Engine settings read from the environment. Both readers look at the
// environment afresh at every call and never fail: unusable values fall back
// to their defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tavik::platform::env {

inline constexpr std::uint16_t kDefaultIpcPort = 27754;

// `TAVIK_EDGE_URL` unchanged (surrounding white space included) when it is
// valid UTF-8 and not blank; otherwise the empty text.
std::string edge_url_from_env();

// `TAVIK_IPC_PORT` as an unsigned decimal number: an optional "+", then
// digits only, at most 65535 ("0" asks for any free port). Anything else, or
// no variable, gives 27754.
std::uint16_t ipc_port_from_env();

// The reading rules above, on a given text.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Every setting read from the environment must be strict UTF-8; the name
// stays here for the readers of other settings.
using base::is_valid_utf8;
// True when the text holds something other than Unicode white space.
bool has_non_space(std::string_view utf8);

}  // namespace tavik::platform::env
