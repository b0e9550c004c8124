/*
 * Keeps each project's saved actions in one JSON store, offers the actions of a repository's
 * "tavik.json" beside them, and passes setup outcomes from one caller to another. Opening loads
 * the store into memory, trying the current form, then the earlier one, then salvaging entry by
 * entry; later queries are answered from memory. An edit changes a copy of the projects under the
 * mutex, writes that copy to disk and only then puts it in place of the one in memory. A project
 * is bound to its root folder, and the same space id with another root is refused. Setup outcomes
 * sit in a map with its own mutex, stay out of the store file and expire.
 */
#include "engine/project_actions/project_actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"
#include "engine/core/stored_entries.hpp"
#include "base/id.hpp"
#include "base/utf8.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "project_actions";
constexpr std::string_view kStartingEmpty = "invalid project Actions store; starting empty";
// Counts bytes and includes the numeric suffix: a name of 200 ASCII letters gives an id of 96
// bytes, and its duplicate 94 letters plus "-2".
constexpr std::size_t kMaxIdBytes = 96;
constexpr std::size_t kMaxProjectFileBytes = 262144;
constexpr std::string_view kProjectFile = "tavik.json";

struct StoredProject {
  // Can be empty on disk too: a save writes every project, also those from the earlier form whose
  // root has not been taken yet.
  std::string project_root;
  std::vector<ProjectAction> actions;

  static constexpr auto json = json::record<StoredProject>(
      "StoredProjectActions", json::field<&StoredProject::project_root>("projectRoot"),
      json::field<&StoredProject::actions>("actions", json::defaulted));
};

// The store file.
struct ActionsFile {
  std::uint32_t version = 1;
  std::map<std::string, StoredProject, std::less<>> projects;

  static constexpr auto json = json::record<ActionsFile>(
      "ProjectActionsFile", json::field<&ActionsFile::version>("version"),
      json::field<&ActionsFile::projects>("projects", json::defaulted));
};

// The file's earlier form, without the roots: read once, then rewritten in
// the form above at the first change.
struct EarlierFile {
  std::map<std::string, std::vector<ProjectAction>, std::less<>> spaces;

  static constexpr auto json =
      json::record<EarlierFile>("EarlierProjectActions", json::field<&EarlierFile::spaces>("spaces"));
};

// One action of a repository's "tavik.json".
struct ProjectFileAction {
  std::string name;
  std::string command;
  proto::ProjectActionIcon icon = proto::ProjectActionIcon::Play;
  bool run_on_worktree_create = false;

  // Stricter than the store's records: an unknown key, such as a misspelled one, makes the whole
  // file invalid instead of being passed over.
  static constexpr auto json = json::record<ProjectFileAction>(
                                   "ProjectFileAction", json::field<&ProjectFileAction::name>("name"),
                                   json::field<&ProjectFileAction::command>("command"),
                                   json::field<&ProjectFileAction::icon>("icon"),
                                   json::field<&ProjectFileAction::run_on_worktree_create>("runOnWorktreeCreate",
                                                                                            json::defaulted))
                                   .deny_unknown_fields();
};

struct ProjectFile {
  std::vector<ProjectFileAction> actions;

  static constexpr auto json =
      json::record<ProjectFile>("ProjectFile", json::field<&ProjectFile::actions>("actions")).deny_unknown_fields();
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts. A letter followed by a combining accent counts as two.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

EngineError refusal(std::string text) { return EngineError::other(std::move(text)); }

// Gives the first problem found, or nothing for a good draft. Lengths are taken after trimming, so
// surrounding white space never counts; the name is limited in characters, the command in bytes.
// Edits and "tavik.json" entries both pass through here and so follow the same rules.
std::optional<std::string> draft_problem(const proto::ProjectActionDraft& draft) {
  const std::string_view name = base::trim_white_space(draft.name);
  if (name.empty()) return "Action name is required";
  if (count_chars(name) > kMaxActionNameChars)
    return "Action name must not exceed " + std::to_string(kMaxActionNameChars) + " characters";
  const std::string_view command = base::trim_white_space(draft.command);
  if (command.empty()) return "Action command is required";
  if (command.size() > kMaxActionCommandBytes)
    return "Action command must not exceed " + std::to_string(kMaxActionCommandBytes) + " bytes";
  return std::nullopt;
}

// Trims just as draft_problem does, so the text that is stored is the text that was measured.
proto::ProjectActionDraft trimmed(const proto::ProjectActionDraft& draft) {
  return proto::ProjectActionDraft{std::string(base::trim_white_space(draft.name)),
                                   std::string(base::trim_white_space(draft.command)), draft.icon,
                                   draft.run_on_worktree_create};
}

// The id cut to at most `limit` bytes on a character boundary, without
// trailing hyphens.
std::string truncate_slug(std::string id, std::size_t limit) {
  if (id.size() > limit) {
    // id[cut] is the first byte to go; while it continues a character, that character began
    // earlier and has to go whole. "abcé" is 5 bytes: at limit 4, id[4] is a continuation byte,
    // the cut moves to 3 and "abc" is left.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
    id.resize(cut);
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

std::string lower(std::string_view text) { return proto::unicode::lower(text); }

// The identity of a project: its root as text.
std::string identity(const std::filesystem::path& root) { return normalize_text(root.native()); }

EngineError identity_changed() { return refusal("Project identity no longer matches its stored action configuration"); }
EngineError not_found() { return refusal("Project action not found"); }

}  // namespace

// A path may hold bytes that are not UTF-8, which JSON text cannot carry. Stored and current roots
// both go through this, so they are compared in the same form.
std::string normalize_text(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }

// Lowers the name, keeps letters and numeric characters of any script, and turns each run of other
// characters between them into one hyphen: "Run  Tests!" gives "run-tests". If `taken` has that id
// already, a number is appended.
std::string action_id_from_name(std::string_view name, const std::vector<ProjectAction>& taken) {
  std::string id;
  bool gap = false;
  const std::string lowered = lower(name);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const std::string_view before = rest;
    const char32_t c = base::decode_utf8(rest).value_or(U'\uFFFD');
    const auto cp = static_cast<UChar32>(c);
    const auto numeric = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || numeric) {
      // The hyphen waits for the next kept character, so a gap at either end of the name leaves
      // none.
      if (gap && !id.empty()) id += '-';
      gap = false;
      id.append(before.substr(0, before.size() - rest.size()));
    } else {
      gap = true;
    }
  }
  // A name such as "!!!" keeps no character, yet an action needs an id to be found by.
  if (id.empty()) id = "action";
  id = truncate_slug(std::move(id), kMaxIdBytes);
  auto used = [&](const std::string& candidate) { return std::ranges::any_of(taken, [&](const ProjectAction& a) { return a.id == candidate; }); };
  if (!used(id)) return id;
  // Numbering starts at 2, as the plain id is the first: with "build" and "build-2" taken, the
  // answer is "build-3". The base is cut anew for each suffix, so a longer number still fits the
  // byte limit.
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::string candidate = truncate_slug(id, kMaxIdBytes - suffix.size()) + suffix;
    if (!used(candidate)) return candidate;
  }
}

// Never fails the caller: without a file the offer is empty and has no issue; a file that cannot
// be used gives an issue and no importable actions. The saved actions can be shown either way.
ProjectFileOffer read_project_file(const std::filesystem::path& root, const std::vector<ProjectAction>& saved) {
  auto issue = [](std::string inner) { return ProjectFileOffer{{}, "Invalid tavik.json: " + std::move(inner)}; };
  const std::filesystem::path path = root / kProjectFile;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // An error from the status query is treated like a missing file and gives no issue.
  if (ec || !std::filesystem::exists(status)) return {};
  if (!std::filesystem::is_regular_file(status)) return issue("could not read file: expected a regular file");
  // Non-blocking and never the controlling terminal: a pipe or a device in
  // its place cannot stall the caller.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // The file may vanish between the status query and the open; that too means no file.
    if (errno == ENOENT) return {};
    return issue("could not read file: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  // Checked again on the open descriptor, because the path may have come to name something else
  // since the first check.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return issue("could not read file: expected a regular file");
  std::string text;
  std::array<char, 16384> buf;
  // Stops at the first read that passes the limit, so at most 262144 + 16384 bytes are held
  // however large the file is. A file of exactly 262144 bytes is still accepted.
  while (text.size() <= kMaxProjectFileBytes) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return issue("could not read file: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxProjectFileBytes)
    return issue("file exceeds the " + std::to_string(kMaxProjectFileBytes) + " byte limit");
  auto file = json::read_text<ProjectFile>(text);
  if (!file) return issue("invalid JSON: " + file.error().display());
  if (file->actions.size() > kMaxProjectActions)
    return issue("file contains more than " + std::to_string(kMaxProjectActions) + " actions");
  ProjectFileOffer offer;
  for (const ProjectFileAction& entry : file->actions) {
    const proto::ProjectActionDraft draft{entry.name, entry.command, entry.icon, entry.run_on_worktree_create};
    // One bad entry refuses the whole file: the entries gathered so far are dropped with `offer`.
    if (auto problem = draft_problem(draft)) return issue(std::move(*problem));
    offer.importable.push_back(trimmed(draft));
  }
  // Leaves out what the project already has, by equal command or by equal name regardless of case.
  // With "Build" running "make" saved, both "build" running "ninja" and "Compile" running "make"
  // go. Entries of the file are not compared with one another.
  std::erase_if(offer.importable, [&](const proto::ProjectActionDraft& d) {
    const std::string name = lower(d.name);
    return std::ranges::any_of(saved, [&](const ProjectAction& a) { return a.command == d.command || lower(a.name) == name; });
  });
  return offer;
}

// A missing file gives an empty store, and nothing is written for it until the first change.
// Content that does not read does not fail the opening by itself.
EngineResult<std::shared_ptr<ProjectActionsStore>> ProjectActionsStore::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("create", dir, ec.value())));
  std::shared_ptr<ProjectActionsStore> store(new ProjectActionsStore(dir));
  const std::filesystem::path& path = store->file_;
  auto text = base::read_file(path);
  if (!text && text.error().code == ENOENT) return store;
  if (text) {
    // A file that reads but has another version is not taken here; unless it also reads as the
    // earlier form, it ends in salvage(), which reports its version.
    if (auto file = json::read_text<ActionsFile>(*text); file && file->version == 1) {
      for (auto& [id, project] : file->projects)
        store->projects_.emplace(id, Project{std::move(project.project_root), std::move(project.actions)});
      return store;
    }
    if (auto earlier = json::read_text<EarlierFile>(*text)) {
      // Saved before the roots were kept: each space's root is taken at its
      // first use.
      for (auto& [id, actions] : earlier->spaces)
        if (!actions.empty()) store->projects_.emplace(id, Project{"", std::move(actions)});
      return store;
    }
  }
  // What does not read is never written over: the file is kept as it was
  // found before the first save replaces it, and every action that still
  // reads is kept.
  const Unread unread = text ? store->salvage(*text) : Unread{text.error().display(), kStartingEmpty};
  // If the unread file cannot be kept, opening fails, so there is no store whose save could
  // replace it.
  TAVIK_TRY(keep_unread_store(kTarget, path, unread));
  return store;
}

// Fills projects_ without taking mutex_, because open() calls it before anyone else has the store.
// The result says why the file did not read and how many entries were left out.
Unread ProjectActionsStore::salvage(std::string_view text) {
  auto whole = json::read_text<ActionsFile>(text);
  // open() has already taken version 1, so a file that reads whole here has another version, and
  // none of its projects are used.
  if (whole) return {"version " + std::to_string(whole->version), "unsupported project Actions store version; starting empty"};
  Unread out{whole.error().display(), kStartingEmpty};
  auto projects = stored_entries(text, "projects");
  if (!projects) return out;
  out.message = "invalid project Actions store; starting with the actions that read";
  for (const json::Member& member : projects->members()) {
    const json::Node* project_root = member.value.is_object() ? member.value.find("projectRoot") : nullptr;
    // A project without a root text is left out whole and counts as one, however many actions it
    // holds.
    if (!project_root || !project_root->is_string()) {
      ++out.left_out;
      continue;
    }
    Project project{std::string(project_root->as_string()), {}};
    if (const json::Node* actions = member.value.find("actions"); actions && actions->is_array()) {
      for (const json::Node& action : actions->items()) {
        // Each action is read by itself: of three with one damaged, two are kept in their order
        // and left_out grows by one.
        if (auto read = json::read_value<ProjectAction>(action)) {
          project.actions.push_back(std::move(*read));
        } else {
          ++out.left_out;
        }
      }
    }
    projects_.insert_or_assign(std::string(member.name()), std::move(project));
  }
  return out;
}

// Returns a copy, so callers go on without the lock. An unknown space has no actions, which is not
// an error; a root other than the recorded one is.
EngineResult<std::vector<ProjectAction>> ProjectActionsStore::saved(std::string_view space_id,
                                                                    const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  auto it = projects_.find(space_id);
  if (it == projects_.end()) return std::vector<ProjectAction>{};
  // The first use binds the project to this root, in memory only; the next successful change
  // writes it to disk.
  if (it->second.root.empty()) it->second.root = identity(root);
  if (it->second.root != identity(root)) return std::unexpected(identity_changed());
  return it->second.actions;
}

// Writes the projects it is given, not projects_, so change() can put a candidate on disk before
// adopting it. change() calls it with mutex_ held, which keeps writes in the order of the edits.
EngineResult<void> ProjectActionsStore::save(const Projects& projects) {
  ActionsFile file;
  for (const auto& [id, project] : projects) file.projects.emplace(id, StoredProject{project.root, project.actions});
  std::string text = json::to_text(file, json::WriteOptions{.indented = true}) + "\n";
  const std::filesystem::path parent = file_.parent_path();
  if (parent.empty()) return std::unexpected(refusal("Project Actions store has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (auto written = base::write_file_atomic(file_, text); !written)
    return std::unexpected(EngineError(std::move(written.error())));
  return {};
}

// Runs `change` on a copy of all projects. If it refuses or the save fails, the copy is dropped
// and memory keeps the previous state. The lock is held from copy to adoption, so a second edit
// starts from the result of the first and neither is lost.
template <class Change>
EngineResult<ProjectActionsView> ProjectActionsStore::change(const proto::Space& space, Change change) {
  std::vector<ProjectAction> actions;
  {
    std::lock_guard lock(mutex_);
    Projects copy = projects_;
    // A project seen for the first time is added to the copy only, so a refused first edit leaves
    // no empty project behind.
    auto [it, added] = copy.try_emplace(space.id, Project{identity(space.path), {}});
    if (it->second.root.empty()) it->second.root = identity(space.path);
    if (it->second.root != identity(space.path)) return std::unexpected(identity_changed());
    TAVIK_TRY(change(it->second.actions, added));
    TAVIK_TRY(save(copy));
    // Copied out under the lock, as the view is built after its release, when another edit may
    // already change projects_.
    actions = it->second.actions;
    projects_ = std::move(copy);
  }
  // Read without the lock, so a slow disk under the repository does not hold up other spaces.
  ProjectFileOffer offer = read_project_file(space.path, actions);
  return ProjectActionsView{space.id, std::move(actions), std::move(offer.importable), std::move(offer.issue)};
}

// A changed root fails the call, while a bad "tavik.json" only fills the view's issue.
EngineResult<ProjectActionsView> ProjectActionsStore::actions(const proto::Space& space) {
  auto saved_actions = TAVIK_TRY(saved(space.id, space.path));
  ProjectFileOffer offer = read_project_file(space.path, saved_actions);
  return ProjectActionsView{space.id, std::move(saved_actions), std::move(offer.importable), std::move(offer.issue)};
}

// Without an id it adds an action; with one it replaces that action, and an unknown id is refused
// rather than added. The draft is checked before the lock is taken.
EngineResult<ProjectActionsView> ProjectActionsStore::upsert(const proto::Space& space,
                                                             const std::optional<std::string>& action_id,
                                                             const proto::ProjectActionDraft& draft) {
  if (auto problem = draft_problem(draft)) return std::unexpected(refusal(std::move(*problem)));
  const proto::ProjectActionDraft clean = trimmed(draft);
  return change(space, [&](std::vector<ProjectAction>& actions, bool) -> EngineResult<void> {
    auto found = action_id ? std::ranges::find(actions, *action_id, &ProjectAction::id) : actions.end();
    if (action_id && found == actions.end()) return std::unexpected(not_found());
    // The limit applies to adding only; a full project can still have its actions edited.
    if (!action_id && actions.size() >= kMaxProjectActions)
      return std::unexpected(refusal("A project can have at most " + std::to_string(kMaxProjectActions) + " actions"));
    // One setup action per project.
    if (clean.run_on_worktree_create)
      for (auto& a : actions) a.run_on_worktree_create = false;
    // An edit keeps id and position: "Build" renamed to "Compile" is still "build", so whoever
    // holds the id still finds it.
    if (action_id) {
      *found = ProjectAction{*action_id, clean.name, clean.command, clean.icon, clean.run_on_worktree_create};
    } else {
      // The id is chosen against the list before the new action joins it; a second "Build" becomes
      // "build-2".
      actions.push_back(ProjectAction{action_id_from_name(clean.name, actions), clean.name, clean.command, clean.icon,
                                      clean.run_on_worktree_create});
    }
    return {};
  });
}

EngineResult<ProjectActionsView> ProjectActionsStore::remove(const proto::Space& space, std::string_view action_id) {
  {
    // This scope must end before change() is called, since that locks mutex_ itself.
    std::lock_guard lock(mutex_);
    if (!projects_.contains(space.id)) return std::unexpected(not_found());
  }
  return change(space, [&](std::vector<ProjectAction>& actions, bool) -> EngineResult<void> {
    // Removing the last action leaves the project in the store with its root, so the binding to
    // the folder stays.
    if (std::erase_if(actions, [&](const ProjectAction& a) { return a.id == action_id; }) == 0)
      return std::unexpected(not_found());
    return {};
  });
}

// Two kinds of "no": an empty optional when the project lacks the id, an error when the root does
// not match.
EngineResult<std::optional<ProjectAction>> ProjectActionsStore::action(std::string_view space_id,
                                                                       const std::filesystem::path& space_folder,
                                                                       std::string_view action_id) {
  auto actions = TAVIK_TRY(saved(space_id, space_folder));
  auto found = std::ranges::find(actions, action_id, &ProjectAction::id);
  if (found == actions.end()) return std::nullopt;
  return *found;
}

// upsert() leaves at most one action flagged when it sets the flag, but a loaded file may flag
// several; the first in stored order is used then.
EngineResult<std::optional<ProjectAction>> ProjectActionsStore::setup_action(std::string_view space_id,
                                                                             const std::filesystem::path& space_folder) {
  auto actions = TAVIK_TRY(saved(space_id, space_folder));
  auto found = std::ranges::find(actions, true, &ProjectAction::run_on_worktree_create);
  if (found == actions.end()) return std::nullopt;
  return *found;
}

// The caller holds pending_mutex_. Both handoff methods call this first, so no timer is needed; an
// outcome whose age equals the limit is already gone.
void ProjectActionsStore::expire_setups_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.recorded >= kSetupHandoffLife; });
}

void ProjectActionsStore::complete_setup_handoff(std::string_view command_id, std::string_view chat_id,
                                                 SetupOutcome outcome, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(pending_mutex_);
  expire_setups_locked(now);
  // A second outcome for the same command replaces the first, along with its chat, and its
  // lifetime starts again.
  pending_.insert_or_assign(std::string(command_id), PendingSetup{std::string(chat_id), std::move(outcome), now});
}

// Hands an outcome out once: a second call for the same command finds nothing.
std::optional<SetupOutcome> ProjectActionsStore::take_setup_handoff(std::string_view command_id,
                                                                    std::string_view chat_id,
                                                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(pending_mutex_);
  expire_setups_locked(now);
  auto it = pending_.find(command_id);
  // Asking with another chat's id gets nothing and leaves the entry for the chat it belongs to.
  if (it == pending_.end() || it->second.chat_id != chat_id) return std::nullopt;
  // Moved out first, because erasing the entry destroys the outcome with it.
  SetupOutcome outcome = std::move(it->second.outcome);
  pending_.erase(it);
  return outcome;
}

EngineResult<SetupActionLaunch> run_setup_action(Terminals& terminals, const ProjectAction& action,
                                                 const std::filesystem::path& project_root,
                                                 const std::filesystem::path& checkout, std::uint16_t cols,
                                                 std::uint16_t rows) {
  TerminalLaunch launch{action.command, {{"TAVIK_PROJECT_ROOT", project_root.string()}}, std::nullopt};
  // Set only for a checkout apart from the root, so a command can tell the cases by its presence:
  // root /src/app with checkout /src/app-2 sets both variables, equal paths only
  // TAVIK_PROJECT_ROOT.
  if (checkout != project_root) launch.env.emplace_back("TAVIK_WORKTREE_PATH", checkout.string());
  auto terminal = TAVIK_TRY(terminals.open(checkout, cols, rows, launch));
  return SetupActionLaunch{action.id, action.name, std::move(terminal)};
}

}  // namespace tavik::engine
