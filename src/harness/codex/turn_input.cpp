#include "harness/codex/turn_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "json/writer.hpp"
#include "proto/invocation.hpp"

namespace tavik::harness::codex {
namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";

// The agent's own interactive commands that this integration does not offer.
constexpr std::array<std::string_view, 25> kUnmappedCommands{
    "ps",     "new",    "mcp",    "fork",   "diff",    "plan",    "fast",     "quit",      "exit",
    "init",   "stop",   "model",  "clear",  "clean",   "resume",  "status",   "skills",    "logout",
    "rename", "delete", "mention", "archive", "feedback", "approvals", "permissions"};

json::Value parsed(const std::string& text) { return json::parse_own(text); }

bool links_a_skill(std::string_view prompt) {
  return std::ranges::any_of(proto::invocation_links(prompt), [](const proto::InvocationLink& link) {
    return std::holds_alternative<proto::Invocation::Skill>(link.invocation.value);
  });
}

}  // namespace

std::string_view effort_name(proto::ReasoningLevel level) {
  using enum proto::ReasoningLevel;
  switch (level) {
    case Minimal:
    case Low: return "low";
    case Medium: return "medium";
    case High: return "high";
    case Xhigh:
    case Ultracode:
    case Ultrathink: return "xhigh";
    case Max: return "max";
    case Ultra: return "ultra";
  }
  return "medium";
}

ApprovalSettings approval_settings(const proto::RunRequest& request, bool title_run) {
  using proto::SandboxLevel;
  if (title_run) return {"never", SandboxLevel::ReadOnly, std::nullopt};
  if (request.auto_approve) return {"never", SandboxLevel::DangerFullAccess, std::nullopt};
  switch (request.access_or_default()) {
    case proto::AccessMode::Supervised: return {"untrusted", SandboxLevel::ReadOnly, "user"};
    case proto::AccessMode::AutoAcceptEdits: return {"untrusted", SandboxLevel::WorkspaceWrite, "user"};
    case proto::AccessMode::Auto: return {"on-request", SandboxLevel::WorkspaceWrite, "auto_review"};
    case proto::AccessMode::FullAccess: break;
  }
  return {"never", SandboxLevel::DangerFullAccess, std::nullopt};
}

namespace {

constexpr std::string_view kReadOnlyProfile = "tavik-read-only";
constexpr std::string_view kWorkspaceProfile = "tavik-workspace";

// What of Codex's home sandboxed commands use: the skills and plugins the
// agent reads, the helper programs its commands run and the snapshots of
// the person's shell they start from; and where Codex stages what it
// fetches and keeps its writers' locks, files that come and go (hidden one
// by one, one gone between Codex listing it and hiding it fails the
// sandbox) and hold nothing of a chat.
constexpr std::array<std::string_view, 6> kCodexHomeInUse{"skills", "plugins", "tmp", "shell_snapshots", ".tmp",
                                                         "thread-writer-locks"};

}  // namespace

std::optional<std::string_view> permission_profile(proto::SandboxLevel level) {
  if (level == proto::SandboxLevel::DangerFullAccess || unreadable_files().hidden.empty()) return std::nullopt;
  return level == proto::SandboxLevel::ReadOnly ? kReadOnlyProfile : kWorkspaceProfile;
}

namespace {

// `path` is `folder` or lies inside it, compared as absolute texts.
bool lies_in(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// `text` as a glob matches it: each character Codex's globs give a meaning
// stands in a class of its own.
void append_literal(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (std::string_view("*?[]{},\\").find(c) != std::string_view::npos) {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
}

// The names of a folder, character by character (UTF-8 sequences whole).
struct NameTrie {
  std::map<std::string, NameTrie> next;
  bool ends_a_name = false;
};

// Globs for every name that begins with `prefix` (a glob already) and lies
// in no name below `node`: one that leaves the names at a character none of
// them has there, one that goes on past a name that no other goes on from,
// and `prefix` itself when it is no name.
void names_outside(const NameTrie& node, std::string& prefix, std::vector<std::string>& out) {
  if (node.next.empty()) {
    out.push_back(prefix + "?*");
    return;
  }
  // In a class "]" is itself only first and "-" only last.
  std::string others = "[!";
  if (node.next.contains("]")) others += ']';
  for (const auto& [c, child] : node.next)
    if (c != "]" && c != "-") others += c;
  if (node.next.contains("-")) others += '-';
  out.push_back(prefix + others + "]*");
  if (!node.ends_a_name && !prefix.empty()) out.push_back(prefix);
  for (const auto& [c, child] : node.next) {
    const std::size_t mark = prefix.size();
    append_literal(prefix, c);
    names_outside(child, prefix, out);
    prefix.resize(mark);
  }
}

// A glob for one name, matching every name (valid UTF-8, no "/") but `names`.
std::string any_name_but(const std::vector<std::string>& names) {
  if (names.empty()) return "*";
  NameTrie root;
  for (const std::string& name : names) {
    NameTrie* node = &root;
    for (std::size_t i = 0; i < name.size();) {
      std::size_t n = 1;
      while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
      node = &node->next[name.substr(i, n)];
      i += n;
    }
    node->ends_a_name = true;
  }
  std::vector<std::string> globs;
  std::string prefix;
  names_outside(root, prefix, globs);
  std::string out = "{";
  for (const std::string& glob : globs) {
    if (out.size() > 1) out += ',';
    out += glob;
  }
  out += '}';
  return out;
}

// The folder of Codex's home that holds the links of `PathKeys`.
constexpr std::string_view kPathLinksFolder = "tavik-sandbox-links";

// Keys Codex reads as paths for folders whose paths it would read as
// globs: a glob hides the files it matches but never a folder, whose
// entries' names stay listable. The sandbox covers what a path key resolves
// to, following the links on its way (resolved inside the sandbox's own
// root, so only a relative link leads where it points); a link of Codex's
// home named without those characters therefore hides such a folder as a
// folder. Codex refuses to sandbox a command through a link that command
// could rewrite. Files are left to globs: a file that a glob also matches
// must not be named through a link too, as the sandbox cannot cover it
// twice under two names.
class PathKeys {
 public:
  // `folder`: where the links go, empty when Codex's home cannot be named.
  explicit PathKeys(std::string folder) : folder_(std::move(folder)) {}

  // A key for the folder `path` that hides it whole; none, with `failure`
  // set, when no link to it can be made.
  std::optional<std::string> folder_key(const std::string& path) {
    // The link stands for the path up to its last name that reads as a
    // glob; what follows holds no such character.
    const std::size_t end = std::min(path.size(), path.find('/', path.find_last_of("*?[]")));
    auto link = link_to(path.substr(0, end));
    if (!link) {
      if (!failure) failure = link.error();
      return std::nullopt;
    }
    linked = true;
    return *link + path.substr(end);
  }

  std::optional<HarnessError> failure;
  bool linked = false;  // some key names its path through a link

 private:
  HarnessResult<std::string> link_to(const std::string& target) {
    TAVIK_TRY(open_folder(target));
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(target, ec);
    if (ec) return std::unexpected(refused(target, "it cannot be resolved: " + ec.message()));
    const std::string pointer = up_to_root_ + real.relative_path().native();
    const std::filesystem::path link =
        std::filesystem::path(real_folder_) / base::sha256_hex(pointer).substr(0, 32);
    if (std::filesystem::read_symlink(link, ec) == pointer && !ec) return link.native();
    // Made aside and moved over, so a thread starting meanwhile finds the
    // link or its earlier self, never none.
    static std::atomic<unsigned> made{0};
    const std::filesystem::path fresh =
        link.native() + "." + std::to_string(::getpid()) + "." + std::to_string(made.fetch_add(1));
    std::filesystem::create_symlink(pointer, fresh, ec);
    if (!ec) std::filesystem::rename(fresh, link, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(fresh, ignored);
      return std::unexpected(
          refused(target, "no link to it can be made in " + real_folder_ + ": " + ec.message()));
    }
    return link.native();
  }

  HarnessResult<void> open_folder(const std::string& target) {
    if (!real_folder_.empty()) return {};
    if (folder_.empty()) return std::unexpected(refused(target, "Codex's home cannot be named to Codex"));
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const bool made = !ec && std::filesystem::is_directory(std::filesystem::symlink_status(folder_, ec));
    const std::filesystem::path real = std::filesystem::canonical(folder_, ec);
    if (!made || ec)
      return std::unexpected(refused(target, "the folder for a link to it, " + folder_ + ", cannot be made"));
    if (reads_as_glob(real.native()) || !base::is_valid_utf8(real.native()))
      return std::unexpected(
          refused(target, "a link to it cannot be named either: the path of Codex's home, " +
                              real.parent_path().native() + ", holds such characters too"));
    const auto names = real.relative_path();
    for (auto it = names.begin(); it != names.end(); ++it) up_to_root_ += "../";
    real_folder_ = real.native();
    return {};
  }

  static HarnessError refused(std::string_view path, std::string_view why) {
    return HarnessError::other(
        fmt::format("Sandboxed Codex runs are refused: {} must be kept from them, but Codex reads its path "
                    "as a pattern (it holds *, ?, [ or ]), which cannot hide a folder, and {}",
                    path, why));
  }

  std::string folder_;
  std::string real_folder_;  // `folder_` resolved, once made
  std::string up_to_root_;   // "../" for each name of `real_folder_`
};

// Keys that hide all of `path`. A file whose path Codex would read as a
// glob (a data folder named "data[1]" would match "data1") is named by a
// glob matching only itself, with a second one for what a folder put in
// its place would hold.
void hide_whole(const std::string& path, PathKeys& keys, std::vector<std::string>& out) {
  if (!reads_as_glob(path)) {
    out.push_back(path);
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    if (auto key = keys.folder_key(path)) out.push_back(std::move(*key));
    return;
  }
  std::string literal;
  append_literal(literal, path);
  out.push_back(literal);
  out.push_back(literal + "/**");
}

// What of `path` is hidden: all of it, unless a reachable path lies inside;
// then each of its entries in turn, those on the way to a reachable path
// being entered rather than hidden. Codex lets no entry inside a hidden
// folder be read again, so such a folder itself stays open: its entries
// are hidden as they are now (a folder whole, with whatever it gains), and
// two globs, which Codex looks up again for every command, hide what it
// gains later: any file in it but the reachable ones, and any file inside
// a folder that was not there. A folder that cannot be listed is hidden
// whole.
void hidden_parts(const std::string& path, const std::vector<std::string>& reachable, PathKeys& keys,
                  std::vector<std::string>& out) {
  bool holds = false;
  for (const std::string& r : reachable) {
    if (r == path) return;
    if (lies_in(r, path)) holds = true;
  }
  std::error_code ec;
  if (!holds || !std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    hide_whole(path, keys, out);
    return;
  }
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    hide_whole(path, keys, out);
    return;
  }
  // The names on the way to a reachable path, also one not made yet.
  std::vector<std::string> on_the_way;
  for (const std::string& r : reachable) {
    if (r == path || !lies_in(r, path)) continue;
    std::string name = r.substr(path.size() + (path == "/" ? 0 : 1));
    name.resize(std::min(name.size(), name.find('/')));
    if (std::ranges::find(on_the_way, name) == on_the_way.end()) on_the_way.push_back(std::move(name));
  }
  std::vector<std::string> folders;
  for (const std::filesystem::path& entry : entries) {
    if (!base::is_valid_utf8(entry.native())) {
      hide_whole(path, keys, out);
      return;
    }
    std::string name = entry.filename().native();
    if (std::ranges::find(on_the_way, name) == on_the_way.end() &&
        std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec)))
      folders.push_back(std::move(name));
    hidden_parts(entry.native(), reachable, keys, out);
  }
  std::string folder;
  append_literal(folder, path);
  folder += '/';
  out.push_back(folder + any_name_but(on_the_way));
  folders.insert(folders.end(), on_the_way.begin(), on_the_way.end());
  out.push_back(folder + any_name_but(folders) + "/**");
}

}  // namespace

HarnessResult<std::vector<std::pair<std::string, json::Value>>> permission_profile_overrides(
    const std::filesystem::path& codex_home) {
  KeptFromSandboxes kept = unreadable_files();
  if (kept.hidden.empty()) return {};
  // Codex's home holds every chat's threads (transcripts, tool output,
  // instructions) and the person's sign-in, which no chat's commands may
  // read; they use only what stays reachable there.
  std::error_code ec;
  std::string home = std::filesystem::absolute(codex_home, ec).lexically_normal().native();
  std::string links;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (ec || home.empty() || !base::is_valid_utf8(home)) {
    TAVIK_LOG_WARN(kTarget, "Codex's home cannot be named to Codex; sandboxed commands may read it",
                   {"path", base::decode_utf8_lossy(codex_home.native())});
  } else {
    // Made before they are listed, so that from the first thread on they are
    // hidden as folders, whatever comes and goes in them.
    for (const std::string_view folder : {kCodexStateFolder, std::string_view("sessions")})
      std::filesystem::create_directories(std::filesystem::path(home) / folder, ec);
    for (const std::string_view part : kCodexHomeInUse) kept.reachable.push_back(home + "/" + std::string(part));
    links = home + "/" + std::string(kPathLinksFolder);
    kept.hidden.push_back(std::move(home));
  }
  PathKeys keys(links);
  std::vector<std::string> parts;
  for (const std::string& hidden : kept.hidden) hidden_parts(hidden, kept.reachable, keys, parts);
  if (keys.failure) return std::unexpected(std::move(*keys.failure));
  if (keys.linked) {
    // The sandbox follows the links, so their folder stays open (read-only
    // to commands, or Codex refuses to sandbox them).
    kept.reachable.push_back(links);
    parts.clear();
    for (const std::string& hidden : kept.hidden) hidden_parts(hidden, kept.reachable, keys, parts);
    if (keys.failure) return std::unexpected(std::move(*keys.failure));
  }
  // Nested hidden paths name some parts twice; Codex takes each once.
  std::ranges::sort(parts);
  parts.erase(std::ranges::unique(parts).begin(), parts.end());
  const auto profile = [&parts](std::string_view base, bool network) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("extends");
    w.string(base);
    w.key("filesystem");
    w.begin_object();
    for (const std::string& part : parts) {
      w.key(part);
      w.string("none");
    }
    w.end_object();
    if (network) {
      w.key("network");
      w.begin_object();
      w.key("enabled");
      w.boolean(true);
      w.end_object();
    }
    w.end_object();
    return parsed(out);
  };
  std::vector<std::pair<std::string, json::Value>> out;
  out.emplace_back("permissions." + std::string(kReadOnlyProfile), profile(":read-only", false));
  out.emplace_back("permissions." + std::string(kWorkspaceProfile), profile(":workspace", true));
  return out;
}

json::Value prompt_input(std::string_view prompt) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(proto::invocation_prompt(prompt));
  w.end_object();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& link : proto::invocation_links(prompt)) {
    const auto* skill = std::get_if<proto::Invocation::Skill>(&link.invocation.value);
    if (!skill || proto::is_native_skill_path(skill->path)) continue;
    if (!seen.emplace(skill->name, skill->path).second) continue;
    w.begin_object();
    w.key("type");
    w.string("skill");
    w.key("name");
    w.string(skill->name);
    w.key("path");
    w.string(skill->path);
    w.end_object();
  }
  w.end_array();
  return parsed(out);
}

HarnessResult<std::optional<CommandRequest>> command_request(std::string_view prompt, std::string_view thread_id) {
  const std::string rewritten = proto::invocation_prompt(prompt);
  const auto command = proto::leading_command(rewritten);
  if (!command) return std::nullopt;
  const auto [name, rest] = *command;

  if (name == "compact" || name == "review") {
    if (links_a_skill(prompt))
      return std::unexpected(
          HarnessError::protocol("Codex commands cannot include skill selections; send them in a separate prompt"));
  }
  std::string out;
  json::Writer w(out);
  if (name == "compact") {
    if (!rest.empty())
      return std::unexpected(HarnessError::protocol("/compact takes no arguments; send other text separately"));
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.end_object();
    return CommandRequest{"thread/compact/start", parsed(out)};
  }
  if (name == "review") {
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.key("delivery");
    w.string("inline");
    w.key("target");
    w.begin_object();
    w.key("type");
    if (rest.empty()) {
      w.string("uncommittedChanges");
    } else {
      w.string("custom");
      w.key("instructions");
      w.string(rest);
    }
    w.end_object();
    w.end_object();
    return CommandRequest{"review/start", parsed(out)};
  }
  if (std::ranges::find(kUnmappedCommands, name) != kUnmappedCommands.end())
    return std::unexpected(HarnessError::protocol("/" + std::string(name) +
                                                  " is not mapped in Tavik's Codex integration. Available commands: "
                                                  "/compact and /review."));
  return std::nullopt;
}

HarnessResult<void> check_run_command(const proto::RunRequest& request) {
  auto command = command_request(request.prompt, "");
  if (!command) return std::unexpected(std::move(command.error()));
  if (!*command) return {};
  if ((*command)->method == "thread/compact/start" && !request.resume)
    return std::unexpected(HarnessError::protocol("/compact needs an existing Codex conversation"));
  if (!request.attachments.empty())
    return std::unexpected(
        HarnessError::protocol("Codex commands cannot include attachments; send them in a separate prompt"));
  return {};
}

namespace {

void write_collaboration_mode(json::Writer& w, bool plan, std::string_view model,
                              std::optional<std::string_view> effort) {
  w.begin_object();
  w.key("mode");
  w.string(plan ? "plan" : "default");
  w.key("settings");
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("reasoning_effort");
  if (effort)
    w.string(*effort);
  else
    w.null();
  w.key("developer_instructions");
  w.null();
  w.end_object();
  w.end_object();
}

}  // namespace

json::Value collaboration_mode(bool plan, std::string_view model, std::optional<std::string_view> effort) {
  std::string out;
  json::Writer w(out);
  write_collaboration_mode(w, plan, model, effort);
  return parsed(out);
}

json::Value turn_start_params(TurnState& state, const proto::RunRequest& request, std::string_view prompt) {
  const ApprovalSettings settings = approval_settings(request, state.title_run);
  std::optional<std::string_view> effort;
  if (request.reasoning) effort = effort_name(*request.reasoning);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("threadId");
  w.string(state.thread_id);
  w.key("input");
  w.value(*prompt_input(prompt));
  w.key("approvalPolicy");
  w.string(settings.approval_policy);
  // A title run's thread defines no profiles: it runs no commands.
  if (auto profile = state.title_run ? std::nullopt : permission_profile(settings.sandbox)) {
    w.key("permissions");
    w.string(*profile);
  } else {
    w.key("sandboxPolicy");
    w.value(*sandbox_policy_value(settings.sandbox));
  }
  if (settings.reviewer) {
    w.key("approvalsReviewer");
    w.string(*settings.reviewer);
  }
  if (!state.title_run) {
    w.key("summary");
    w.string("auto");
  }
  if (request.model) {
    w.key("model");
    w.string(*request.model);
  }
  if (effort) {
    w.key("effort");
    w.string(*effort);
  }
  if (auto tier = service_tier(request)) {
    w.key("serviceTier");
    w.string(*tier);
  }
  state.collaboration = state.collaboration || request.plan;
  if (state.collaboration) {
    const std::string_view model = request.model ? std::string_view(*request.model) : state.thread_model;
    std::optional<std::string_view> mode_effort = effort;
    if (!mode_effort && state.thread_effort) mode_effort = *state.thread_effort;
    if (model.empty()) {
      TAVIK_LOG_WARN(kTarget, "no model to name the collaboration mode with; leaving it unchanged");
    } else {
      w.key("collaborationMode");
      write_collaboration_mode(w, request.plan, model, mode_effort);
    }
  }
  w.end_object();
  return parsed(out);
}

}  // namespace tavik::harness::codex
