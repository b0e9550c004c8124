/*
 * Prepares, starts and greets a `codex app-server` child process. Settings made once for the
 * process, the provider texts and the lists of unreadable paths, sit in static slots behind their
 * own mutexes, and callers get copies of them. A launch runs `spawn_app_server`, which turns those
 * provider texts and the run's environment into a command, takes the child's pipes and wraps them
 * in an RPC client; `initialize_app_server` must then succeed before the server is used. The
 * remaining functions derive thread settings from a request, reading Codex's configuration files
 * with a small key scanner for instructions and with toml++ for trust.
 */
#include "harness/codex/app_server.hpp"

#include <toml++/toml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "async/run_on.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/executable.hpp"
#include "harness/process/process.hpp"
#include "harness/process/registry.hpp"
#include "harness/shell_env.hpp"
#include "json/writer.hpp"

namespace tavik::harness::codex {
namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";

json::Value parsed(const std::string& text) { return json::parse_own(text); }

// Bytes that are not UTF-8 are replaced before quoting, because JSON text has to be valid Unicode
// while a path on a POSIX system may hold arbitrary bytes.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, base::decode_utf8_lossy(text));
  return out;
}

// Set once for the life of the process; a launch sees no overrides or both.
struct ProviderSlot {
  std::once_flag once;
  std::optional<std::array<std::string, 2>> texts;
};
ProviderSlot& provider_slot() {
  static ProviderSlot slot;
  return slot;
}
std::mutex provider_mutex;  // guards provider_slot().texts

std::mutex unreadable_mutex;  // guards unreadable_slot()
KeptFromSandboxes& unreadable_slot() {
  static KeptFromSandboxes kept;
  return kept;
}

// Paths that fail are skipped one by one, so the result can be shorter than the input and
// positions in the two do not correspond. Normalising removes "." and ".." by text alone, without
// following links.
std::vector<std::string> absolute_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || !base::is_valid_utf8(absolute.native())) {
      TAVIK_LOG_WARN(kTarget, "a path sandboxed commands must not read cannot be named to Codex",
                     {"path", base::decode_utf8_lossy(path.native())});
      continue;
    }
    // Normalising keeps a trailing separator, so "/data/keys/" is cut to "/data/keys" here. The
    // size test keeps the root "/" from becoming an empty text.
    std::string text = absolute.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

bool reads_as_glob(std::string_view key) { return key.find_first_of("*?[]") != std::string_view::npos; }

void keep_unreadable(const std::vector<std::filesystem::path>& hidden,
                     const std::vector<std::filesystem::path>& reachable) {
  // Both lists are built before the lock is taken, so resolving paths and logging never hold up a
  // reader, and the single move below replaces them together: nobody sees new hidden paths beside
  // old reachable ones.
  KeptFromSandboxes kept{absolute_texts(hidden), absolute_texts(reachable)};
  std::lock_guard lock(unreadable_mutex);
  unreadable_slot() = std::move(kept);
}

KeptFromSandboxes unreadable_files() {
  std::lock_guard lock(unreadable_mutex);
  // The copy is made while the lock is still held, so a later `keep_unreadable` cannot change what
  // a caller already has.
  return unreadable_slot();
}

// Each text is a TOML assignment for one `-c`. The second is an inline table whose strings and
// argument array are written as JSON, a notation TOML shares for quoted strings and simple arrays:
// args of {"token"} come out as args=["token"]. The closing "}}" ends first the auth table, then
// the provider's.
std::array<std::string, 2> provider_override_texts(std::string_view base_url, const std::filesystem::path& command,
                                                   const std::vector<std::string>& args) {
  std::string arguments;
  json::Writer w(arguments);
  w.begin_array();
  for (const auto& a : args) w.string(base::decode_utf8_lossy(a));
  w.end_array();
  return {
      std::string(R"(model_provider="vessik")"),
      "model_providers.vessik={name=\"Vessik\",base_url=" + json_string(base_url) +
          ",wire_api=\"responses\",auth={command=" + json_string(command.native()) + ",args=" + arguments +
          ",refresh_interval_ms=20000}}",
  };
}

void use_provider(std::string_view base_url, const std::filesystem::path& command,
                  const std::vector<std::string>& args) {
  auto texts = provider_override_texts(base_url, command, args);
  std::lock_guard lock(provider_mutex);
  auto& slot = provider_slot();
  // Testing and storing under one lock makes the first caller win even when two call at once; the
  // loser's texts are dropped.
  if (!slot.texts) slot.texts = std::move(texts);
}

std::optional<std::array<std::string, 2>> provider_overrides() {
  std::lock_guard lock(provider_mutex);
  return provider_slot().texts;
}

// With provider and catalogue both set this gives seven arguments: "app-server", two "-c" pairs
// for the provider and one for the catalogue. With neither it is "app-server" alone. Moving the
// texts out is fine because `provider_overrides` returned a copy.
std::vector<std::string> app_server_args(const std::optional<std::filesystem::path>& catalog) {
  std::vector<std::string> args{"app-server"};
  if (auto provider = provider_overrides()) {
    for (auto& text : *provider) {
      args.emplace_back("-c");
      args.push_back(std::move(text));
    }
  }
  if (catalog) {
    args.emplace_back("-c");
    args.push_back("model_catalog_json=" + json_string(catalog->native()));
  }
  return args;
}

json::Value initialize_params(bool opt_out) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("clientInfo");
  w.begin_object();
  w.key("name");
  w.string(kClientName);
  w.key("title");
  w.string(kClientTitle);
  w.key("version");
  w.string(kClientVersion);
  w.end_object();
  w.key("capabilities");
  w.begin_object();
  w.key("experimentalApi");
  w.boolean(true);
  // Without `opt_out` the key is left out altogether rather than sent as an empty list; that is
  // the form the second attempt of `initialize_app_server` uses.
  if (opt_out) {
    w.key("optOutNotificationMethods");
    w.begin_array();
    w.string("turn/diff/updated");
    w.string("item/fileChange/outputDelta");
    w.end_array();
  }
  w.end_object();
  w.end_object();
  return parsed(out);
}

// A dot would add a level to the dotted key: "a.b" would turn `mcp_servers.<name>.command` into
// `mcp_servers.a.b.command`. The length is counted in bytes, which equals characters here since
// only ASCII passes.
bool valid_mcp_server_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives six entries for a server started by command and five for one reached over HTTP, the last
// three being the same for both. For a server named "docs" the first key is
// `mcp_servers.docs.command` or `mcp_servers.docs.url`.
HarnessResult<ConfigEntries> codex_mcp_overrides(const proto::McpServer& server) {
  if (!valid_mcp_server_name(server.name))
    return std::unexpected(HarnessError::protocol("MCP server name " + json_string(server.name) +
                                                  " is not allowed (letters, digits, _ and -, at most 64)"));
  const std::string prefix = "mcp_servers." + server.name + ".";
  ConfigEntries entries;
  // `text` must already be JSON, as it is parsed into the entry's value. That is why the approval
  // mode below carries its own quotes, while the bare digits of the time limits become numbers.
  auto add = [&](std::string_view field, const std::string& text) {
    entries.emplace_back(prefix + std::string(field), parsed(text));
  };
  auto string_map = [](const std::map<std::string, std::string>& map) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [k, v] : map) {  // std::map: keys in ascending byte order
      w.key(k);
      w.string(v);
    }
    w.end_object();
    return out;
  };
  if (!server.http) {
    std::string command;
    json::append_string(command, server.command);
    add("command", command);
    std::string args;
    json::Writer w(args);
    w.begin_array();
    for (const auto& a : server.args) w.string(a);
    w.end_array();
    add("args", args);
    add("env", string_map(server.env));
  } else {
    std::string url;
    json::append_string(url, server.http->url);
    add("url", url);
    add("http_headers", string_map(server.http->headers));
  }
  add("default_tools_approval_mode", "\"approve\"");
  // In seconds, as the key says: 3720 is 62 minutes.
  add("tool_timeout_sec", "3720");
  add("startup_timeout_sec", std::to_string(kMcpStartupTimeout.count()));
  return entries;
}

// A missing option, one that is not a text and "default" all give none, so a caller cannot tell
// them apart. The comparison is exact: "Default" would be passed on.
std::optional<std::string> service_tier(const proto::RunRequest& request) {
  const json::Node* tier = request.model_options->find("serviceTier");
  if (!tier || !tier->is_string() || tier->as_string() == "default") return std::nullopt;
  return std::string(tier->as_string());
}

std::filesystem::path run_codex_home(const RunEnv& run_env) {
  if (auto it = run_env.find("CODEX_HOME"); it != run_env.end() && !base::trim_white_space(it->second).empty())
    return std::filesystem::path(it->second);
  return codex_home();
}

// The configured text comes first and the request's last: "Be brief." and "Use tabs." become "Be
// brief.", an empty line, then "Use tabs.". When nothing is configured the request's trimmed text
// is returned alone.
std::optional<std::string> compose_developer_instructions(const proto::RunRequest& request, const RunEnv& run_env) {
  if (!request.developer_instructions) return std::nullopt;
  const std::string_view own = base::trim_white_space(*request.developer_instructions);
  if (own.empty()) return std::nullopt;

  const auto user_config = run_codex_home(run_env) / "config.toml";
  std::optional<std::string> configured;
  // A project's own file is the project's word, not the person's: it counts
  // only for a project the person told Codex to trust.
  if (!request.cwd.empty()) {
    const std::filesystem::path cwd(request.cwd);
    // Trust is looked up in the person's configuration, never in the project's own file, which
    // would otherwise be able to vouch for itself.
    if (project_trusted(user_config, cwd)) configured = config_developer_instructions(cwd / ".codex" / "config.toml");
  }
  if (!configured) configured = config_developer_instructions(user_config);

  const std::string_view theirs = configured ? base::trim_white_space(*configured) : std::string_view();
  if (theirs.empty()) return std::string(own);
  std::string out(theirs);
  out += "\n\n";
  out += own;
  return out;
}

// An unreadable file, one that is not UTF-8 and one without the key all look the same to the
// caller, so a broken configuration adds no instructions but does not stop the run.
std::optional<std::string> config_developer_instructions(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return developer_instructions_in(*text);
}

namespace {

// A small reader of one top-level key; not a configuration parser.
class KeyScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner; the strings it returns are copies of
  // their own.
  explicit KeyScanner(std::string_view text) : s_(text) {}

  // Walks the text key by key from the cursor `i_`, and each turn either moves past one comment or
  // assignment or ends the search. `skip_line` stops on the line break itself, which
  // `skip_any_space` then takes at the start of the next turn.
  std::optional<std::string> find(std::string_view wanted) {
    for (;;) {
      skip_any_space();
      if (at_end()) return std::nullopt;
      const char c = s_[i_];
      if (c == '#') {
        skip_line();
        continue;
      }
      if (c == '[') return std::nullopt;  // only keys before the first table count
      const std::size_t key_start = i_;
      while (!at_end() && std::string_view(" \t\r\n#=").find(s_[i_]) == std::string_view::npos) ++i_;
      const std::string_view key = s_.substr(key_start, i_ - key_start);
      skip_blanks();
      if (at_end() || s_[i_] != '=') {
        skip_line();
        continue;
      }
      ++i_;
      skip_blanks();
      const bool matched = key == wanted;
      bool unterminated = false;
      // The value is read even when the key is not the wanted one, to carry the cursor past
      // strings of several lines. Otherwise a line inside another key's triple-quoted text that
      // looks like the wanted assignment would be taken for it.
      auto value = read_string(unterminated);
      // Without a closing quote there is no telling where the next key starts, so the search gives
      // up instead of guessing.
      if (unterminated) return std::nullopt;
      if (!value) {
        skip_line();
        continue;
      }
      if (matched) return value;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool starts(std::string_view what) const { return s_.substr(i_).starts_with(what); }
  void skip_any_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_line() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }
  // TOML drops a line break that directly follows an opening triple quote, so the text starts on
  // the next line. Only one break goes; a second stays part of the value.
  void drop_leading_break() {
    if (starts("\r\n"))
      i_ += 2;
    else if (starts("\n"))
      ++i_;
  }

  // The string value at the cursor; none (cursor unmoved) when the value is
  // not a string, or `unterminated` set when it never ends.
  std::optional<std::string> read_string(bool& unterminated) {
    // Triple quotes are tested before single ones, since a text starting with three quotes also
    // starts with one and would be read as an empty string.
    if (starts("\"\"\"")) {
      i_ += 3;
      drop_leading_break();
      return read_basic("\"\"\"", true, unterminated);
    }
    if (starts("'''")) {
      i_ += 3;
      drop_leading_break();
      return read_literal("'''", unterminated);
    }
    if (starts("'")) {
      ++i_;
      return read_literal("'", unterminated);
    }
    if (starts("\"")) {
      ++i_;
      return read_basic("\"", false, unterminated);
    }
    return std::nullopt;
  }

  // Literal strings have no escapes, so the first closing mark ends the value and backslashes stay
  // as they are: 'C:\dir' keeps its backslash.
  std::optional<std::string> read_literal(std::string_view close, bool& unterminated) {
    const std::size_t end = s_.find(close, i_);
    if (end == std::string_view::npos) {
      unterminated = true;
      return std::nullopt;
    }
    std::string out(s_.substr(i_, end - i_));
    i_ = end + close.size();
    return out;
  }

  // Copies characters until `close`. A backslash and the character after it are consumed together,
  // so an escaped quote is never tested as the closing mark. A text that runs out, also right
  // after a backslash, falls through to `unterminated`.
  std::optional<std::string> read_basic(std::string_view close, bool multi_line, bool& unterminated) {
    std::string out;
    while (!at_end()) {
      if (starts(close)) {
        i_ += close.size();
        return out;
      }
      const char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) break;
      const char e = s_[i_];
      // The break may be "\n" or "\r\n". In a multi-line string, "one " followed by a backslash, a
      // break and an indented "two" gives "one two".
      const bool line_break = e == '\n' || (e == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n');
      if (line_break && multi_line) {
        // A line-ending backslash joins the lines: the break and the
        // white space after it go.
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
        continue;
      }
      ++i_;
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;  // '"', '\\', a kept line break, or any other character
      }
    }
    unterminated = true;
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Puts paths in one form so that they compare equal: "/work/app/" normalises with an empty file
// name and becomes "/work/app". The root has no file name either and is left as it is.
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::optional<std::string> developer_instructions_in(std::string_view text) {
  return KeyScanner(text).find("developer_instructions");
}

// Anything that prevents an answer, such as an unreadable file, a parse error or no `projects`
// table, counts as not trusted. Otherwise a few candidate paths are gathered for `cwd`, and one of
// them must equal the key of a project whose level is exactly "trusted".
bool project_trusted(const std::filesystem::path& config, const std::filesystem::path& cwd) {
  auto text = base::read_file(config);
  if (!text) return false;
  toml::table root;
  try {
    root = toml::parse(*text, config.native());
  } catch (const toml::parse_error&) {
    return false;
  }
  const toml::table* projects = root["projects"].as_table();
  if (!projects) return false;

  // The folder as given, its real path, and the repository it lies in (Codex
  // records trust for a repository's root).
  std::vector<std::filesystem::path> candidates{without_trailing_separator(cwd)};
  std::error_code ec;
  // Resolving links fails when the folder does not exist; then only the path as given is compared.
  const auto real = std::filesystem::canonical(cwd, ec);
  if (!ec) {
    candidates.push_back(real);
    // Climbs from the real path to the nearest folder holding ".git": from "/work/app/src" it
    // tries that folder, then "/work/app", then "/work". Any kind of entry named ".git" counts,
    // not just a folder.
    for (auto dir = real; !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / ".git", ec)) {
        candidates.push_back(dir);
        break;
      }
      // The parent of the root is the root itself, so without this stop the loop would never end
      // outside a repository.
      if (dir == dir.root_path()) break;
    }
  }
  for (const auto& [key, value] : *projects) {
    const toml::table* project = value.as_table();
    if (!project) continue;
    const auto level = (*project)["trust_level"].value<std::string_view>();
    if (!level || *level != "trusted") continue;
    const auto path = without_trailing_separator(std::filesystem::path(std::string(key.str())));
    for (const auto& candidate : candidates)
      if (candidate == path) return true;
  }
  return false;
}

namespace {

// The app server's notifications that stream a text a stretch at a time, each
// carrying its stretch in "delta" and naming its thread, turn and item: the
// session folds one stretch after another, so two in a row of one item read
// as one with both texts.
JoinedDeltas streamed_texts() {
  // "item/fileChange/outputDelta" belongs here although the first handshake opts out of it: a
  // server that accepted only the second one was not asked to leave it out.
  return {{"item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
           "item/commandExecution/outputDelta", "item/fileChange/outputDelta", "item/plan/delta"}};
}

// Operating-system style errors that carry a sentence of their own, for the
// failures whose text names what was missing ("working directory … does not
// exist"). Each distinct text is kept once for the life of the process.
class DescribedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavik_harness::codex"; }
  std::string message(int value) const override {
    // The text is copied out under the lock, because another thread's `intern` may make the vector
    // grow and move its strings.
    std::lock_guard lock(mutex_);
    return value >= 0 && static_cast<std::size_t>(value) < texts_.size() ? texts_[value] : "unknown error";
  }
  int intern(std::string text) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i] == text) return static_cast<int>(i);
    texts_.push_back(std::move(text));
    return static_cast<int>(texts_.size() - 1);
  }

 private:
  mutable std::mutex mutex_;  // guards texts_
  std::vector<std::string> texts_;
};

std::error_code described_error(std::string text) {
  // Static because an error code refers to its category by address and may be kept long after this
  // call.
  static DescribedCategory category;
  return {category.intern(std::move(text)), category};
}

// Counts only "no such file or directory" as missing. A folder that cannot be examined for another
// reason, such as lacking permission, gives false.
bool directory_missing(std::string_view cwd) {
  std::error_code ec;
  (void)std::filesystem::status(std::filesystem::path(cwd), ec);
  return ec == std::errc::no_such_file_or_directory;
}

// A child whose pipes went missing is of no use: it is killed and forgotten
// rather than left running.
void abandon(process::Child& child) {
  child.signal(SIGKILL);
  if (auto pid = child.id()) process::registry::forget(*pid);
  (void)child.try_wait();
}

}  // namespace

// The working directory is checked first because a start can fail with the same "no such file or
// directory" for a missing folder as for a missing program; in the other order a deleted project
// folder would be reported as Codex not being installed.
HarnessError launch_failure(const std::filesystem::path& executable, std::string_view cwd, std::error_code error) {
  if (!cwd.empty() && directory_missing(cwd))
    return HarnessError::io_error(described_error("working directory " + std::string(cwd) + " does not exist"));
  if (error != std::errc::no_such_file_or_directory) return HarnessError::io_error(error);
  return HarnessError::binary_not_found(executable::binary_hint(executable));
}

void add_stderr_line(StderrTail& tail, std::string_view line) {
  // Masking comes before the cut, so that a credential lying across the limit is still whole when
  // it is looked for. `kept` is a view into `masked`, which therefore has to stay alive until the
  // push.
  const std::string masked = redact_credentials(line);
  std::string_view kept = base::trim_white_space(masked);
  if (kept.empty()) return;
  // The first 700 characters, not bytes.
  std::size_t end = 0;
  // `decode_utf8` moves `rest` past one character, so the size difference is the new end: for
  // "éa", three bytes, `end` goes from 0 to 2 and then 3. A byte that does not decode counts as
  // one character, so the loop always advances and a valid character is never split.
  for (std::size_t chars = 0; end < kept.size() && chars < kStderrLineChars; ++chars) {
    std::string_view rest = kept.substr(end);
    if (base::decode_utf8(rest))
      end = kept.size() - rest.size();
    else
      ++end;
  }
  tail.push(std::string(kept.substr(0, end)), kStderrTailLines);
}

// Runs detached from the launch, so it owns the stream and shares `tail` and `done`, which stay
// valid even if the `AppServer` is gone first.
boost::asio::awaitable<void> read_stderr(boost::asio::posix::stream_descriptor stream,
                                         std::shared_ptr<StderrTail> tail, std::shared_ptr<OnceSignal> done) {
  LossyLines lines(stream);
  for (;;) {
    auto line = co_await lines.next_line();
    // Ends on a read error (no `line`) as well as at the end of the stream (a `line` holding
    // nothing).
    if (!line || !*line) break;
    TAVIK_LOG_DEBUG(kTarget, "stderr: " + redact_credentials(**line));
    add_stderr_line(*tail, **line);
  }
  // Fired after the last line was added, so whoever waits for it finds the tail complete.
  done->fire();
}

HarnessResult<AppServer> spawn_app_server(const boost::asio::any_io_executor& ex,
                                          const std::filesystem::path& executable,
                                          const proto::RunRequest& request, const RunEnv& run_env) {
  process::Command cmd(executable);
  std::optional<std::filesystem::path> catalog;
  // A catalogue that cannot be written does not stop the launch: it is logged and
  // `model_catalog_json` is left off the command line.
  if (auto written = catalog_file())
    catalog = std::move(*written);
  else
    TAVIK_LOG_WARN(kTarget, "failed to write codex model_catalog_json: " + written.error().display());
  cmd.args = app_server_args(catalog);

  compose_child_path(cmd, executable);
  // Applied after the agent's own variables so that the run's win. The database folder below is
  // set only when the run names none, which keeps that order intact.
  apply_run_env(cmd, run_env);
  if (!run_env.contains("CODEX_SQLITE_HOME")) {
    const std::filesystem::path state = run_codex_home(run_env) / kCodexStateFolder;
    std::error_code ec;
    std::filesystem::create_directories(state, ec);
    // If the folder cannot be made, the variable is not set and the launch goes on.
    if (ec)
      TAVIK_LOG_WARN(kTarget, "cannot make the folder of Codex's databases", {"path", base::decode_utf8_lossy(state.native())},
                     {"error", ec.message()});
    else
      cmd.set_env("CODEX_SQLITE_HOME", state.native());
  }
  if (!request.cwd.empty()) cmd.cwd = std::filesystem::path(request.cwd);
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::Pipe;
  // The app server leads a group of its own, so that stopping it reaches
  // the commands it runs as well.
  cmd.process_group = 0;

  auto child = process::registry::spawn(ex, cmd);
  // Up to here there is no child to clean up. From here on each early return has to call `abandon`
  // first, or the process would be left running.
  if (!child) return std::unexpected(launch_failure(executable, request.cwd, child.error()));

  auto in = child->take_stdin();
  if (!in) {
    abandon(*child);
    return std::unexpected(HarnessError::protocol("codex child has no stdin"));
  }
  auto out = child->take_stdout();
  if (!out) {
    abandon(*child);
    return std::unexpected(HarnessError::protocol("codex child has no stdout"));
  }
  auto tail = std::make_shared<StderrTail>();
  auto done = std::make_shared<OnceSignal>();
  if (auto err = child->take_stderr())
    boost::asio::co_spawn(ex, read_stderr(std::move(*err), tail, done), boost::asio::detached);
  else
    done->fire();  // nothing will come: a crash text need not wait for it
  // `streamed_texts` tells the client which notifications it may join when they queue up one after
  // another. Nothing has been sent yet; the caller goes on with `initialize_app_server`.
  auto rpc = RpcClient::create(std::move(*in), std::move(*out), streamed_texts());
  return AppServer{std::move(*child), std::move(rpc.client), std::move(rpc.stop), std::move(rpc.incoming),
                   std::move(tail), std::move(done)};
}

// Attempt 0 carries the opt-outs and attempt 1 does not. A timeout leads to the second attempt
// just as a refusal does, so a silent server can take 2 × 30 = 60 seconds before it is stopped.
// The failure returned is that of the last attempt made.
boost::asio::awaitable<HarnessResult<void>> initialize_app_server(AppServer& server,
                                                                  std::chrono::milliseconds stop_grace) {
  HarnessError failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool opt_out = attempt == 0;
    auto asking = server.client.request("initialize", initialize_params(opt_out));
    auto answer = co_await async::taken_within(std::move(asking), kInitializeLimit);
    // The outer value is missing when the time ran out; the inner one is missing when the request
    // itself failed.
    if (answer && *answer) {
      server.client.notify("initialized");
      co_return HarnessResult<void>{};
    }
    failure = answer ? answer->error() : HarnessError::protocol("codex app-server: initialize timed out");
    // With the connection closed a second request could not be answered, so the first failure is
    // kept.
    if (server.client.closed()) break;
  }
  co_await process::terminate_child(server.child, stop_grace);
  co_return std::unexpected(std::move(failure));
}

}  // namespace tavik::harness::codex
