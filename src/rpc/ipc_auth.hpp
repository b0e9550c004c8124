#pragma once
// The bearer tokens of the engine's RPC. At every start the engine mints a
// fresh token for the person (`ipc-token`) and a secret for agents
// (`ipc-token-agent`) into owner-only files of its data directory; clients
// read the files again for every connection. An agent acting for a chat
// proves it with that chat's grant, derived from the agents' secret and the
// chat id, which the engine hands to the chat's agent processes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace tavik::rpc {

struct IpcTokens {
  std::string client;  // the person's token
  std::string agent;   // the agents' secret
};

inline constexpr std::string_view kClientTokenFile = "ipc-token";
inline constexpr std::string_view kAgentTokenFile = "ipc-token-agent";

// 32 bytes from the system's entropy source as 64 lower-case hex digits.
// Failure: "no OS randomness for the IPC token: <reason>".
base::IoResult<std::string> generate_token();

// Puts the token and a line feed in `path`, readable and writable by the
// owner only; missing parent folders are created. A plain file of ours that
// stands there is rewritten where it stands rather than replaced, so that
// where an agent's sandbox hides the file it also hides the new token.
base::IoResult<void> write_token(const std::filesystem::path& path, std::string_view token);

// A new person's token, written to <data_dir>/ipc-token.
base::IoResult<std::string> issue_token(const std::filesystem::path& data_dir);

// Both tokens: the agents' file first, then the person's.
base::IoResult<IpcTokens> issue_tokens(const std::filesystem::path& data_dir);

// The trimmed content of a token file; none when it is missing or blank.
// Only a regular file (or a link to one) of at most `kTokenFileLimit` bytes
// is read: the path may come from the environment and name a FIFO or a
// device, which is refused at once rather than waited on or read without end.
inline constexpr std::uint64_t kTokenFileLimit = 4096;
base::IoResult<std::optional<std::string>> read_token(const std::filesystem::path& path);

// The person's candidate tokens in the order a client tries them:
// TAVIK_IPC_TOKEN_FILE alone when set; else TAVIK_IPC_TOKEN, then
// <data_dir>/ipc-token.
std::vector<std::string> client_tokens(const std::optional<std::filesystem::path>& data_dir);

// The agent's candidate: the token of TAVIK_IPC_TOKEN_FILE when set, else of
// <data_dir>/ipc-token-agent; at most one.
std::vector<std::string> agent_client_tokens(const std::optional<std::filesystem::path>& data_dir);

// The grant that lets an agent act for `chat`: HMAC-SHA256 of the chat id
// keyed with the agents' secret, as 64 lower-case hex digits.
std::string agent_grant(std::string_view agent_secret, std::string_view chat);

// Whether an Authorization header value carries `expected`: "Bearer " in any
// letter case with one space, then the token, ASCII white space trimmed; the
// bytes are compared in constant time.
bool bearer_matches(std::string_view expected, std::optional<std::string_view> header);

// Equality of two secrets whose duration does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavik::rpc
