#pragma once
// Starting `codex app-server`: its command line with the overrides that point
// Codex at the engine's own model provider and model catalogue, its working
// directory and environment, its record in the agent-process ledger, the
// JSON-RPC client over its standard streams and the "initialize" handshake.
// Also what a thread start carries that comes from here: the MCP server
// entries, the developer instructions and the service tier.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/crash_message.hpp"
#include "harness/harness.hpp"
#include "harness/harness_error.hpp"
#include "harness/jsonrpc.hpp"
#include "harness/process/child.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// ---------------------------------------------------------------------------
// The model provider, set once for the process at engine assembly.

// Points every later app server at the provider served under `base_url`,
// whose bearer token Codex obtains by running `command` with `args`. Only
// the first call counts; later calls change nothing.
void use_provider(std::string_view base_url, const std::filesystem::path& command,
                  const std::vector<std::string>& args);

// The two `-c` texts of the provider: `model_provider="vessik"` and the
// provider's table. None until `use_provider` was called.
std::optional<std::array<std::string, 2>> provider_overrides();

// The two provider texts for the given values (what `use_provider` stores).
std::array<std::string, 2> provider_override_texts(std::string_view base_url, const std::filesystem::path& command,
                                                   const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// Files kept from sandboxed commands, set at engine assembly.

// Whether Codex reads a key of a permission profile's file system as a glob,
// which hides the files it matches (looked up again for each command) but
// never a folder; any other key is a path, hiding all it holds (the profile
// names such a path through a link, see `permission_profile_overrides`).
bool reads_as_glob(std::string_view key);

// From now on no command of a sandboxed run may read what `hidden` names
// (files, and folders with everything in them), which Codex's sandbox would
// otherwise let every command read, as it reads the whole disk; paths of
// `reachable` inside them stay as the sandbox level has them. Replaces the
// earlier lists; a path that is not absolute UTF-8 text cannot be named to
// Codex and is left out with a warning.
void keep_unreadable(const std::vector<std::filesystem::path>& hidden,
                     const std::vector<std::filesystem::path>& reachable = {});

// The paths of `keep_unreadable`, as absolute UTF-8 texts; both empty until
// it was called.
struct KeptFromSandboxes {
  std::vector<std::string> hidden;
  std::vector<std::string> reachable;
};
KeptFromSandboxes unreadable_files();

// The arguments after the executable: "app-server", then "-c" with each
// provider text when the provider is set, then "-c" with
// `model_catalog_json=<path as a JSON string>` when a catalogue file is given.
std::vector<std::string> app_server_args(const std::optional<std::filesystem::path>& catalog);

// ---------------------------------------------------------------------------
// Requests and thread settings.

inline constexpr std::string_view kClientName = "tavik-native";
inline constexpr std::string_view kClientTitle = "Tavik";
inline constexpr std::string_view kClientVersion = "0.0.8";
inline constexpr std::chrono::seconds kInitializeLimit{30};
// How long Codex gives an MCP server handed to a thread to start
// (`startup_timeout_sec`), after which it announces the server failed.
inline constexpr std::chrono::seconds kMcpStartupTimeout{30};

// {"clientInfo":{name,title,version},"capabilities":{"experimentalApi":true,
// and with `opt_out` "optOutNotificationMethods":[the two noisy ones]}}.
json::Value initialize_params(bool opt_out);

// Whether a name may label an MCP server handed to Codex: 1 to 64 ASCII
// letters, digits, "_" or "-". The name becomes part of a configuration key,
// so nothing else is let through.
bool valid_mcp_server_name(std::string_view name);

// The `config` entries of a thread start for one MCP server the engine built:
// `mcp_servers.<name>.command`/`args`/`env` (or `url`/`http_headers`), then
// the approval mode and the two time limits. A name that
// `valid_mcp_server_name` refuses fails with a protocol error.
using ConfigEntries = std::vector<std::pair<std::string, json::Value>>;
HarnessResult<ConfigEntries> codex_mcp_overrides(const proto::McpServer& server);

// The request's "serviceTier" model option when it is a text other than
// "default".
std::optional<std::string> service_tier(const proto::RunRequest& request);

// A run's own environment variables (the sessions engine fills them).
using RunEnv = std::map<std::string, std::string>;

// The Codex home for a run: the run's CODEX_HOME when not blank, else
// `codex_home()`.
std::filesystem::path run_codex_home(const RunEnv& run_env);

// The folder of the Codex home where the engine's runs keep Codex's
// databases (its CODEX_SQLITE_HOME, unless the run names one): they hold
// every thread's history and come and go beside each other, so they stay in
// a folder that sandboxed commands cannot read as a whole.
inline constexpr std::string_view kCodexStateFolder = "tavik-state";

// The thread's developer instructions: none when the request has none (or
// only blanks); otherwise the instructions the person configured for Codex
// (the project's `.codex/config.toml` when the person's Codex configuration
// trusts the project and the file has some, else the Codex home's
// `config.toml`), a blank line and the request's, trimmed.
std::optional<std::string> compose_developer_instructions(const proto::RunRequest& request, const RunEnv& run_env);

// The top-level `developer_instructions` string of a Codex configuration
// file; none when the file cannot be read or has no such key before its
// first table.
std::optional<std::string> config_developer_instructions(const std::filesystem::path& path);
// The same reader over a file's text.
std::optional<std::string> developer_instructions_in(std::string_view text);

// Whether the Codex configuration file `config` marks the project at `cwd`
// trusted (`[projects."<path>"] trust_level = "trusted"` for the folder, its
// real path, or the repository it lies in).
bool project_trusted(const std::filesystem::path& config, const std::filesystem::path& cwd);

// ---------------------------------------------------------------------------
// The launch.

inline constexpr std::size_t kStderrTailLines = 6;
inline constexpr std::size_t kStderrLineChars = 700;

// One launched app server. Whoever holds it stops its child when done with
// it (`process::terminate_child`).
struct AppServer {
  process::Child child;  // recorded in the agent-process ledger
  RpcClient client;      // over the child's standard input and output
  RpcStop stop;          // closes the child's standard input once fired
  async::Receiver<Incoming> incoming;
  // The last lines of the child's standard error (credentials masked), and
  // the signal its reader fires when the stream ends.
  std::shared_ptr<StderrTail> stderr_tail;
  std::shared_ptr<OnceSignal> stderr_done;
};

// Starts `executable app-server` with the provider and catalogue overrides,
// in the request's working directory (the engine's when empty), with the
// agent's PATH and login-shell variables and then `run_env` on top. Sends
// nothing: the handshake follows. Failures: "working directory {cwd} does
// not exist" (Io), another start failure (Io), a missing executable
// (BinaryNotFound with its path and version).
HarnessResult<AppServer> spawn_app_server(const boost::asio::any_io_executor& ex,
                                          const std::filesystem::path& executable,
                                          const proto::RunRequest& request, const RunEnv& run_env);

// Why an agent child could not be started: "working directory {cwd} does not
// exist" (Io) when `cwd` is given and missing, the start failure itself (Io)
// unless it says "not found", else BinaryNotFound with the executable's path
// and version.
HarnessError launch_failure(const std::filesystem::path& executable, std::string_view cwd, std::error_code error);

// "initialize" (with the notification opt-outs, then once more without them
// when the first is refused while the app server lives), each within 30 s,
// then "initialized". A failed handshake stops the child (`stop_grace`)
// before its failure is returned.
boost::asio::awaitable<HarnessResult<void>> initialize_app_server(AppServer& server,
                                                                  std::chrono::milliseconds stop_grace);

// Reads the app server's standard error line by line into `tail` (each
// line masked, trimmed, cut to 700 characters, blank lines left out, the
// newest 6 kept), logging each at debug level; fires `done` at the end of
// the stream or on a read error.
boost::asio::awaitable<void> read_stderr(boost::asio::posix::stream_descriptor stream,
                                         std::shared_ptr<StderrTail> tail, std::shared_ptr<OnceSignal> done);

// Adds one standard-error line to a tail as `read_stderr` does.
void add_stderr_line(StderrTail& tail, std::string_view line);

}  // namespace tavik::harness::codex
