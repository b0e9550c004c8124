/*
 * Decides which verification text goes with a run in a chat, and keeps the two sources of it:
 * per-space settings on disk and an in-memory list of connected GitHub repositories. A save passes
 * through validation and the onboarding update, then a whole-file write, and only then changes
 * memory. Hydration notes the current generation, asks the web service and stores the answer only
 * if that generation still stands; a change of identity empties the list and moves the generation
 * on. The policy lookup finds the chat's space, tries the GitHub list first and the local settings
 * second. Each source has its own mutex, and the lookup lets go of one before it takes the other.
 */
#include "engine/repos/repo_config.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "async/channel.hpp"
#include "engine/auth/auth.hpp"
#include "engine/core/stored_entries.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::repo_config";

// The refusal text in validate spells this number out, so a change here has to be made there as
// well.
constexpr std::size_t kMaxCommands = 12;
constexpr std::size_t kMaxCommandChars = 1024;
constexpr std::size_t kMaxLabelChars = 80;
constexpr std::size_t kMaxInstructionChars = 4000;
constexpr std::size_t kMaxCwdChars = 256;
constexpr std::size_t kMaxPolicyChars = 4500;
constexpr auto kHydrationCooldown = std::chrono::seconds(15);
constexpr std::string_view kOverviewPath = "/api/desktop/github";

// Limits count decoded characters, not bytes: a two-byte "é" adds one to the count. The loop moves
// on by the size decode reports for each character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += proto::unicode::decode(text, i).size) ++n;
  return n;
}

// The first `limit` characters of `text`, never splitting one.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Here i is a byte offset that rests on a character boundary after every step, so the cut falls
  // between characters. Text shorter than the limit comes back whole, and the result is a view
  // into the caller's text, which has to outlive it.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) i += proto::unicode::decode(text, i).size;
  return text.substr(0, i);
}

std::unexpected<EngineError> refuse(std::string_view text) { return std::unexpected(EngineError::other(std::string(text))); }

std::uint64_t now_ms() {
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it is stored as 0 instead.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A command's working folder as stored: relative to the repository, with
// "/" separators and no leading or trailing one; none for the root.
std::expected<std::optional<std::string>, EngineError> normalize_cwd(const std::optional<std::string>& cwd) {
  // There are three outcomes: an error refuses the save, an empty optional means the repository
  // root, and a string is a folder below it. A missing, blank or "." folder is the root.
  if (!cwd) return std::nullopt;
  const std::string_view trimmed = proto::unicode::trim(*cwd);
  if (trimmed.empty() || trimmed == ".") return std::nullopt;
  // This looks at the text before any slash is stripped, since stripping would turn "/etc" into
  // the relative "etc". A colon in second place catches drive paths such as "C:\work"; the size
  // test keeps the index in range for a single character.
  if (trimmed.starts_with('~') || trimmed.starts_with('/') || (trimmed.size() > 1 && trimmed[1] == ':'))
    return refuse("Command working directory must be a repo-relative path.");
  std::string path(trimmed);
  // Backslashes become slashes first, so that the trimming and the ".." search below have one
  // separator to deal with. "src\app\" becomes "src/app/"; its last other character is at 6, so 7
  // characters from 0 are kept: "src/app".
  std::ranges::replace(path, '\\', '/');
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  if (path.empty() || path == ".") return std::nullopt;
  bool climbs = false;
  // Compares whole segments, so "a/../b" is refused while a folder named "..a" passes. On the last
  // segment find returns npos, which min turns into the path's size; start then becomes size + 1
  // and ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (std::string_view(path).substr(start, end - start) == "..") climbs = true;
    start = end + 1;
  }
  if (climbs || char_count(path) > kMaxCwdChars)
    return refuse("Command working directory must stay inside the repository.");
  return path;
}

// Builds a fresh record from the update and takes nothing from the stored one. The first problem
// ends it with a refusal, before the caller has changed anything.
std::expected<RepositoryVerification, EngineError> validate(const proto::RepositoryVerificationUpdate& update,
                                                             std::uint64_t now) {
  // Counts entries as given, before blank ones are dropped: 13 entries are refused even if one of
  // them is blank.
  if (update.commands.size() > kMaxCommands) return refuse("At most 12 verification commands are supported.");
  RepositoryVerification out;
  for (const auto& given : update.commands) {
    const std::string_view command = proto::unicode::trim(given.command);
    // A blank command drops the whole entry, so its label and folder are not checked either.
    if (command.empty()) continue;
    if (char_count(command) > kMaxCommandChars) return refuse("Verification command is too long.");
    std::string_view label = proto::unicode::trim(given.label);
    // An overlong label is cut to 80 characters, while an overlong command is refused: a shortened
    // command would be a different command. A command used as its own label is therefore cut in
    // the label and whole in the command field.
    if (label.empty()) label = command;
    auto cwd = normalize_cwd(given.cwd);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    out.commands.push_back({std::string(first_chars(label, kMaxLabelChars)), std::string(command), std::move(*cwd)});
  }
  const std::string_view instructions = proto::unicode::trim(update.instructions);
  if (char_count(instructions) > kMaxInstructionChars) return refuse("Verification instructions are too long.");
  // Stored instructions end up non-empty on every path that succeeds: the given text, or a
  // sentence made from the commands. With neither there is nothing to verify by, and the save is
  // refused.
  if (!instructions.empty()) {
    out.instructions = std::string(instructions);
  } else if (!out.commands.empty()) {
    out.instructions = repo_config::synthesize_verification_instructions(out.commands);
  } else {
    return refuse("Provide at least one verification command or verification instructions.");
  }
  out.mode = update.mode.value_or(proto::VerificationMode::AgentGuided);
  out.updated_at = now;
  out.updated_by_user_id = "local";
  return out;
}

// Merges an update into the stored onboarding. Steps the update leaves out keep their stored
// value, and completion only ever gets added: completed set to false does not take back an earlier
// completion.
RepositoryOnboarding next_onboarding(const std::optional<RepositoryOnboarding>& stored,
                                     const std::optional<proto::RepositoryOnboardingUpdate>& update,
                                     bool verification_saved, std::uint64_t now) {
  RepositoryOnboarding out = stored.value_or(RepositoryOnboarding{});
  proto::RepositoryOnboardingSteps steps = out.steps.value_or(proto::RepositoryOnboardingSteps{});
  if (update && update->steps) {
    if (update->steps->verification) steps.verification = update->steps->verification;
    if (update->steps->agents_md) steps.agents_md = update->steps->agents_md;
    if (update->steps->default_skills) steps.default_skills = update->steps->default_skills;
  }
  // A step status given in the update wins over the automatic Configured. Saving a policy together
  // with Skipped, for example, leaves the step at Skipped.
  const bool verification_given = update && update->steps && update->steps->verification;
  if (verification_saved && !verification_given) steps.verification = proto::VerificationStepStatus::Configured;
  // The step is read after the merge, so a Skipped stored by an earlier save completes the
  // onboarding too, even if this update does not mention it.
  const bool completes = verification_saved || (update && update->completed == true) ||
                         steps.verification == proto::VerificationStepStatus::Skipped;
  if (completes) {
    // The first completion stands: with 1000 stored, a save at 2000 leaves 1000 in place. The user
    // id is filled in separately, so a record that has just one of the two gains the other.
    if (!out.completed_at) out.completed_at = now;
    if (!out.completed_by_user_id) out.completed_by_user_id = "local";
  }
  // When no step has a status, steps is left out altogether rather than stored as an empty record.
  if (!steps.verification && !steps.agents_md && !steps.default_skills)
    out.steps.reset();
  else
    out.steps = steps;
  return out;
}

// Both filling and searching the GitHub list go through this, so "Team/App" and "team/app" meet at
// one key. A lookup that skipped it would miss.
std::string ascii_lower(std::string_view text) { return proto::unicode::ascii_lower(text); }

// Compares device and inode, and stat follows symbolic links, so two spellings of one folder
// match. If either path cannot be examined the answer is false, so two missing paths do not count
// as equal.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Who is signed in, as far as the GitHub list cares.
struct Identity {
  std::string user_id;
  std::optional<std::string> org_id;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// A user who still has to choose an organisation counts as an identity without one, so choosing it
// later is a change and empties the list. The remaining states give no identity.
std::optional<Identity> identity_of(const AuthState& state) {
  if (auto* in = std::get_if<AuthState::SignedIn>(&state.value)) return Identity{in->user.id, in->org_id};
  if (auto* needs = std::get_if<AuthState::NeedsOrganization>(&state.value)) return Identity{needs->user.id, std::nullopt};
  return std::nullopt;
}

// Holds the store weakly, so that this long-running task does not keep it alive. The store is
// locked just for the clear, and the task ends at the first identity change after the store is
// gone.
Task<void> follow_identity(std::weak_ptr<RepoConfigStore> weak, async::WatchReceiver<AuthState> states,
                           std::optional<Identity> remembered) {
  while (co_await states.changed()) {
    const std::optional<Identity> now = identity_of(*states.borrow());
    // The state can change while user and organisation stay the same; the list is then still right
    // and is kept.
    if (now == remembered) continue;
    remembered = now;
    auto store = weak.lock();
    if (!store) co_return;
    store->clear_github_repositories();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Local configurations
// ---------------------------------------------------------------------------

namespace {

// What opening takes from a file that does not read whole: every space
// whose settings read.
struct Salvage {
  LocalRepoConfigFile local;
  Unread unread{{}, "invalid repo-config store; starting empty"};
};

// Called for text that did not read as a version 1 file. It gathers what can be kept, along with
// the reason and the count of lost spaces for the caller to report.
Salvage salvage(std::string_view text) {
  Salvage out;
  auto whole = json::read_text<LocalRepoConfigFile>(text);
  // The text reads as a whole here, so the version is what ruled it out. No space is taken over,
  // since the meaning of another version's fields is not known.
  if (whole) {
    out.unread = {"version " + std::to_string(whole->version), "unsupported repo-config store version; starting empty"};
    return out;
  }
  out.unread.why = whole.error().display();
  auto spaces = stored_entries(text, "spaces");
  // Without a readable "spaces" part the result stays empty and keeps the message that says so;
  // the message about partial success is set only past this point.
  if (!spaces) return out;
  out.unread.message = "invalid repo-config store; starting with the spaces that read";
  // Each space is read by itself, so one damaged entry does not cost the others: of three spaces
  // with one unreadable, two are kept and left_out is 1. If a name occurs twice, the last entry
  // that reads wins.
  for (const json::Member& member : spaces->members()) {
    if (auto read = json::read_value<LocalRepoConfig>(member.value)) {
      out.local.spaces.insert_or_assign(std::string(member.name()), std::move(*read));
    } else {
      ++out.unread.left_out;
    }
  }
  return out;
}

}  // namespace

EngineResult<std::shared_ptr<RepoConfigStore>> RepoConfigStore::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("create", data_dir, ec.value())));
  const fs::path path = data_dir / kRepoConfigFile;
  auto text = base::read_file(path);
  // Only a missing file counts as a plain empty store. Any other read error goes on to the path
  // below, because a file is there that a later save would replace.
  if (!text && text.error().code == ENOENT) return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(path, {}));
  if (text) {
    // Reading without error is not enough: a file of another version takes the salvage path too.
    if (auto read = json::read_text<LocalRepoConfigFile>(*text); read && read->version == 1)
      return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(path, std::move(*read)));
  }
  // What does not read is never written over: the file is kept as it was
  // found before the first save replaces it, and every space whose settings
  // still read is kept.
  Salvage salvaged;
  if (text)
    salvaged = salvage(*text);
  else
    salvaged.unread.why = text.error().display();
  // This has to come before the store is handed out, because the first save replaces the file at
  // this path.
  TAVIK_TRY(keep_unread_store(kTarget, path, salvaged.unread));
  return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(path, std::move(salvaged.local)));
}

std::map<std::string, LocalRepoConfig> RepoConfigStore::all_local() const {
  std::lock_guard lock(local_mutex_);
  return local_.spaces;
}

// Answers a copy, so the caller can use it after the lock is released and a later save does not
// alter it.
std::optional<LocalRepoConfig> RepoConfigStore::local(std::string_view space_id) const {
  std::lock_guard lock(local_mutex_);
  auto it = local_.spaces.find(std::string(space_id));
  if (it == local_.spaces.end()) return std::nullopt;
  return it->second;
}

EngineResult<LocalRepoConfig> RepoConfigStore::save_local(std::string_view space_id, const proto::Space&,
                                                          const proto::VerificationChange& verification,
                                                          const std::optional<proto::RepositoryOnboardingUpdate>& onboarding) {
  const std::string id(proto::unicode::trim(space_id));
  if (id.empty()) return refuse("Missing space id.");
  const std::uint64_t now = now_ms();

  // Held from reading the stored settings to replacing them. Two saves of different spaces thus
  // run one after the other, and the second file contains the first one's change.
  std::lock_guard lock(local_mutex_);
  auto stored = local_.spaces.find(id);
  LocalRepoConfig next = stored == local_.spaces.end() ? LocalRepoConfig{} : stored->second;
  bool saved_policy = false;
  // The three cases are null, which removes the policy, a record, which replaces it, and left out,
  // which falls through both branches and keeps it.
  if (verification.is_null()) {
    next.verification.reset();
  } else if (verification.has_value()) {
    auto checked = validate(verification.value(), now);
    if (!checked) return std::unexpected(std::move(checked.error()));
    next.verification = std::move(*checked);
    saved_policy = true;
  }
  // Removing a policy without an onboarding update leaves the onboarding as stored, including a
  // Configured step.
  if (onboarding || saved_policy) next.onboarding = next_onboarding(next.onboarding, onboarding, saved_policy, now);

  // The whole file is written from a copy: memory changes only once the
  // file holds the change, so a failed write leaves both as they were.
  LocalRepoConfigFile file = local_;
  file.version = 1;
  file.spaces.insert_or_assign(id, next);
  std::string text = json::to_text(file, json::WriteOptions{.indented = true});
  if (auto made = base::create_private_dirs(path_.parent_path()); !made) return std::unexpected(EngineError(made.error()));
  if (auto written = base::write_file_atomic(path_, text); !written) return std::unexpected(EngineError(written.error()));
  local_ = std::move(file);
  return next;
}

// ---------------------------------------------------------------------------
// The mirrored GitHub list
// ---------------------------------------------------------------------------

std::uint64_t RepoConfigStore::github_generation() const {
  std::lock_guard lock(github_mutex_);
  return generation_;
}

bool RepoConfigStore::is_github_hydrated() const {
  std::lock_guard lock(github_mutex_);
  return hydrated_;
}

// Measured on the steady clock, so setting the system time does not stretch or shorten it. After a
// failure at 100 s, 114 s is still inside the cooldown and 115 s is not.
bool RepoConfigStore::in_hydration_cooldown() const {
  std::lock_guard lock(github_mutex_);
  if (!last_failed_attempt_) return false;
  const auto now = std::chrono::steady_clock::now();
  return now < *last_failed_attempt_ || now - *last_failed_attempt_ < kHydrationCooldown;
}

// Raising the generation under the same lock as the clear is what shuts out late answers. A
// request begun at generation 4 finds 5 when it returns, and its list is refused instead of
// filling the new identity's.
void RepoConfigStore::clear_github_repositories() {
  std::lock_guard lock(github_mutex_);
  github_.clear();
  hydrated_ = false;
  last_failed_attempt_.reset();
  ++generation_;
}

bool RepoConfigStore::set_github_repositories_if_generation(std::uint64_t generation,
                                                            std::vector<ConnectedRepositorySummary> repositories) {
  std::lock_guard lock(github_mutex_);
  if (generation != generation_) return false;
  github_.clear();
  // The move is just a cast until the map takes the value, so the key is made from an intact name.
  // Names that differ only in ASCII case share one entry, and the later one stays.
  for (auto& repo : repositories) github_.insert_or_assign(ascii_lower(repo.full_name), std::move(repo));
  hydrated_ = true;
  last_failed_attempt_.reset();
  return true;
}

// Leaves hydrated_ alone: one known repository is not the whole list, so a later hydration can
// still run and replace everything.
bool RepoConfigStore::upsert_github_repository_if_generation(std::uint64_t generation,
                                                             ConnectedRepositorySummary repository) {
  std::lock_guard lock(github_mutex_);
  if (generation != generation_) return false;
  github_.insert_or_assign(ascii_lower(repository.full_name), std::move(repository));
  return true;
}

void RepoConfigStore::remove_github_repository_by_id(std::string_view repository_id) {
  std::lock_guard lock(github_mutex_);
  // Entries are keyed by name, so finding one by id means going through the whole map. An unknown
  // id changes nothing.
  std::erase_if(github_, [&](const auto& entry) { return entry.second.id == repository_id; });
}

std::map<std::string, ConnectedRepositorySummary> RepoConfigStore::github_repositories() const {
  std::lock_guard lock(github_mutex_);
  return github_;
}

void RepoConfigStore::note_hydration_failure(std::uint64_t generation) {
  std::lock_guard lock(github_mutex_);
  // Without this test, a request that fails after an identity change would put the new identity
  // into a cooldown it did not cause.
  if (generation == generation_) last_failed_attempt_ = std::chrono::steady_clock::now();
}

void RepoConfigStore::follow_auth(const std::shared_ptr<Auth>& auth) {
  if (!auth) return;
  auto states = auth->watch_state();
  // The identity is read here, not when the task first runs, so a change between the two is still
  // seen as a change.
  auto remembered = identity_of(*states.borrow());
  Runtime* runtime = Runtime::current();
  auto task = follow_identity(weak_from_this(), std::move(states), std::move(remembered));
  if (runtime) {
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
  }
}

// ---------------------------------------------------------------------------
// A chat's policy
// ---------------------------------------------------------------------------

std::optional<proto::Space> RepoConfigStore::space_of_chat(const WorkspaceHost& workspace, std::string_view chat_id,
                                                           const fs::path& checkout) const {
  // The chat's own space id comes first. If the chat or its space cannot be read or found, the
  // search goes on by folder instead of giving up.
  if (auto chat = workspace.chat(chat_id); chat && *chat && (*chat)->space_id) {
    if (auto space = workspace.space(*(*chat)->space_id); space && *space) return std::move(**space);
  }
  if (checkout.empty()) return std::nullopt;
  // A linked worktree lies outside the folder the space records, so its root is looked up; without
  // one the checkout itself is used. The loop tries the plain path text first and examines the
  // files only if that differs. The first matching space wins.
  const fs::path root = linked_worktree_root(checkout).value_or(checkout.string());
  auto spaces = workspace.read_spaces();
  if (!spaces) return std::nullopt;
  for (auto& space : *spaces)
    if (space.path == checkout.string() || same_file(space.path, root)) return std::move(space);
  return std::nullopt;
}

bool RepoConfigStore::chat_has_github_repo(const WorkspaceHost& workspace, std::string_view chat_id,
                                           const fs::path& checkout) const {
  auto space = space_of_chat(workspace, chat_id, checkout);
  return space && space->github_repo;
}

std::optional<std::string> RepoConfigStore::verification_policy_for_chat(const WorkspaceHost& workspace,
                                                                         std::string_view chat_id,
                                                                         const fs::path& checkout) const {
  auto space = space_of_chat(workspace, chat_id, checkout);
  if (!space) return std::nullopt;
  if (space->github_repo) {
    // The outer optional says whether the repository is in the list, the inner one whether it has
    // a policy. Folding them into one would let a listed repository without a policy fall through
    // to the local settings.
    std::optional<std::optional<RepositoryVerification>> connected;
    {
      // The block ends the GitHub lock before local() takes the other one, and the policy is
      // copied out because the entry may vanish once the lock is released.
      std::lock_guard lock(github_mutex_);
      if (auto it = github_.find(ascii_lower(*space->github_repo)); it != github_.end())
        connected = it->second.verification;
    }
    // A connected repository's own policy decides, even when it has none.
    if (connected) {
      if (!*connected) return std::nullopt;
      return repo_config::format_verification_policy(**connected);
    }
  }
  auto local = this->local(space->id);
  if (!local || !local->verification) return std::nullopt;
  return repo_config::format_verification_policy(*local->verification);
}

namespace {

// Asks the web service for the overview and hands its answer over, unless
// nobody waits for it any more.
Task<void> ask_overview(std::shared_ptr<Auth> auth, async::SlotSender<EngineResult<std::string>> answer) {
  // The auth pointer is held by value in this coroutine, so it stays valid even after the waiting
  // side has given up.
  auto asked = auth->service_get(std::string(kOverviewPath), "Could not load GitHub repositories");
  answer.send(co_await std::move(asked));
}

}  // namespace

Task<void> RepoConfigStore::hydrate_github_repositories(const WorkspaceHost& workspace, std::shared_ptr<Auth> auth,
                                                        std::string chat_id, fs::path checkout,
                                                        std::chrono::milliseconds limit) {
  // The checks run from cheap to costly, and each one that fails ends the call without starting a
  // cooldown: nothing was attempted. The workspace is read only before the first suspension, but
  // the store is used after the wait, so the caller has to keep it alive until the task ends.
  if (!auth || is_github_hydrated() || in_hydration_cooldown()) co_return;
  if (!chat_has_github_repo(workspace, chat_id, checkout)) co_return;
  if (!std::holds_alternative<AuthState::SignedIn>(auth->state().value)) co_return;
  // Noted before the request goes out. Read afterwards, it would match even if the identity had
  // changed during the wait.
  const std::uint64_t generation = github_generation();
  // The request blocks a thread of the blocking pool until the service
  // answers or the request's own time limit ends it, and cannot be cut
  // short there: it runs as a task of its own, and the wait for its answer
  // gives up at `limit`. An answer that comes later is dropped unread.
  auto answer = async::make_slot<EngineResult<std::string>>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, ask_overview(auth, std::move(answer.first)), boost::asio::detached);
  auto waiting = answer.second.recv_within(limit);
  // Three layers to tell apart: no outer value means the time limit passed, no inner value means
  // the sender went away without answering, and the result within is the service's answer or its
  // error.
  std::optional<std::optional<EngineResult<std::string>>> asked = co_await std::move(waiting);
  if (!asked) {
    TAVIK_LOG_DEBUG(kTarget, "lazy github repository config hydration timed out");
    note_hydration_failure(generation);
    co_return;
  }
  // Brings a missing answer, a failed request and an unreadable body into one result, so that
  // logging and the cooldown are handled once below.
  EngineResult<GithubRepositoriesOverview> overview = [&]() -> EngineResult<GithubRepositoriesOverview> {
    if (!*asked) return std::unexpected(EngineError::other("the GitHub repositories request ended without an answer"));
    EngineResult<std::string>& body = **asked;
    if (!body) return std::unexpected(std::move(body.error()));
    auto read = json::read_text<GithubRepositoriesOverview>(*body);
    if (!read) return std::unexpected(EngineError::other("unexpected GitHub overview response: " + read.error().display()));
    return std::move(*read);
  }();
  if (!overview) {
    TAVIK_LOG_DEBUG(kTarget, "lazy github repository config hydration failed", {"error", overview.error().display()});
    note_hydration_failure(generation);
    co_return;
  }
  // The return value can be ignored: false means the identity changed during the request, and the
  // list is then dropped on purpose, with no cooldown.
  set_github_repositories_if_generation(generation, std::move(overview->repositories));
}

// ---------------------------------------------------------------------------
// Policy text
// ---------------------------------------------------------------------------

namespace repo_config {

std::optional<std::string> format_verification_policy(const RepositoryVerification& verification) {
  const std::string_view instructions = proto::unicode::trim(verification.instructions);
  // Blank instructions count as none, but commands alone are enough for a text.
  if (instructions.empty() && verification.commands.empty()) return std::nullopt;
  std::string out =
      "Repository Verification Policy:\n"
      "Before finishing any code change, verify your work using the repository's configured verification step:\n";
  if (!instructions.empty()) out += "- Instructions: " + std::string(instructions) + "\n";
  if (!verification.commands.empty()) {
    out += "- Verification commands:\n";
    for (const auto& c : verification.commands) {
      out += "  - " + c.label + ": `" + c.command + "`";
      // Settings read from the file or the web service have not been through normalize_cwd, so a
      // blank folder is possible here and is left out.
      if (c.cwd && !proto::unicode::trim(*c.cwd).empty()) out += " (in `" + *c.cwd + "`)";
      out += "\n";
    }
  }
  out +=
      "Run the fastest relevant check during iteration and run the full verification step before reporting "
      "completion. If verification cannot be run in this environment (e.g. requires live credentials or manual UI "
      "check), explicitly state what was verified and what remains.";
  // The cut takes from the end, so when the commands are long the closing sentences are the first
  // to go.
  return std::string(first_chars(out, kMaxPolicyChars));
}

std::string synthesize_verification_instructions(const std::vector<proto::VerificationCommand>& commands) {
  std::string joined;
  for (const auto& c : commands) {
    if (!joined.empty()) joined += "; ";
    // The backtick opened before the command is closed either by the folder part or by the final
    // piece. With and without a folder this gives: Unit (`make test` in `app`); Lint (`make
    // lint`).
    joined += c.label + " (`" + c.command;
    if (c.cwd) joined += "` in `" + *c.cwd;
    joined += "`)";
  }
  return "Run the repository verification checks before finishing: " + joined + ".";
}

}  // namespace repo_config

// ---------------------------------------------------------------------------
// The web service's GitHub App operations (not reached by this engine yet)
// ---------------------------------------------------------------------------

}  // namespace tavik::engine
