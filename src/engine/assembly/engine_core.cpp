#include <algorithm>
#include "engine/assembly/engine_core.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "engine/auth/auth.hpp"
#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/titles/titles.hpp"
#include "engine/previews/previews.hpp"
#include "engine/previews/desktop_notify.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/session_activity.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/snapshot_cleanup.hpp"
#include "engine/repos/spaces.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/update/update_trial.hpp"
#include "engine/update/updater.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/process/registry.hpp"
#include "harness/codex/executable.hpp"
#include "platform/device.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "proto/entities.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine";
constexpr std::string_view kDeviceIdFile = "device-id";
constexpr std::string_view kDeviceIdLock = "device-id.lock";

std::atomic<bool> g_app_managed{false};

// Whether `id` can name a device: printable ASCII without spaces, at most
// 128 bytes. Anything else is a damaged file, never an identity to adopt.
bool usable_device_id(std::string_view id) {
  if (id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The content of "device-id": none when it is missing, else the trimmed
// text (possibly empty). Refusal for text that cannot name a device.
EngineResult<std::optional<std::string>> read_device_id(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(EngineError(text.error()));
  }
  std::string id(base::trim_ascii_space(*text));
  if (!usable_device_id(id))
    return std::unexpected(EngineError::other("invalid device identity " + path.string() +
                                              ": not a device id (the file is damaged)"));
  return id;
}

// Asked in this order: runs, terminals, background commands. A service that
// is gone is quiet.
bool quiet(const std::shared_ptr<SessionsEngine>& sessions, const std::shared_ptr<Terminals>& terminals,
           const std::shared_ptr<Commands>& commands) {
  if (sessions && sessions->any_active()) return false;
  if (terminals && terminals->any_open()) return false;
  return !(commands && commands->running());
}


// What a delete removes and a kill cut short (a run journal, a stored
// document) goes at the next start: a chat whose row is deleted keeps
// nothing that could list it again.
void purge_deleted_chats(const WorkspaceHost& workspace, store::DocsStore& docs, store::RunJournal& journal) {
  std::size_t purged = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(journal.dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    auto id = store::chat_id_of_key(it->path().stem().string());
    if (!id || !workspace.chat_deleted(*id)) continue;
    journal.remove_chat(*id);
    ++purged;
  }
  if (auto ids = docs.document_ids()) {
    for (const std::string& id : *ids) {
      if (!workspace.chat_deleted(id)) continue;
      if (auto deleted = docs.delete_snapshot(id); !deleted) {
        TAVIK_LOG_WARN(kTarget, "a deleted chat's document was not removed", {"chat", id}, {"error", deleted.error()});
        continue;
      }
      ++purged;
    }
  }
  if (purged != 0) TAVIK_LOG_INFO(kTarget, "what deleted chats left was removed", {"files", purged});
}

}  // namespace

void RecencyTable::touch(const std::string& key) {
  std::lock_guard lock(mutex_);
  seen_[key] = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> RecencyTable::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

std::string new_id() { return base::new_id(); }
std::int64_t now_ms() { return base::now_ms(); }

bool app_managed() { return g_app_managed.load(std::memory_order_acquire); }
void set_app_managed(bool value) { g_app_managed.store(value, std::memory_order_release); }

std::string_view device_platform() { return platform::platform_id(); }

EngineResult<std::string> device_id(const std::filesystem::path& data_dir) {
  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  const auto lock_path = data_dir / kDeviceIdLock;
  // Held until we return: closing the descriptor releases the lock.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(EngineError(base::io_error_from_errno("open", lock_path, errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(EngineError(base::io_error_from_errno("lock", lock_path, errno)));
  }

  const auto path = data_dir / kDeviceIdFile;
  auto existing = TAVIK_TRY(read_device_id(path));
  const bool named = existing && !existing->empty();

  // Every chat of this device is saved under its id: an identity file lost,
  // emptied or holding another id (a data folder restored beside another
  // machine's file) takes back the id the store was written by, since any
  // other would leave those chats to "another device" that never runs them.
  const auto store_file = data_dir / "profiles" / "local" / store::kDocsStoreFile;
  auto recorded = WorkspaceHost::recorded_device_id(store_file);
  if (named) {
    if (!recorded || !*recorded || **recorded == *existing) return *existing;
    TAVIK_LOG_WARN(kTarget, "device identity file names another device than the store was saved with; taking back "
                   "the id the store was saved with",
                   {"device", **recorded}, {"found", *existing}, {"path", path.string()});
    TAVIK_TRY(base::write_file_atomic(path, **recorded));
    return **recorded;
  }
  if (!recorded)
    return std::unexpected(EngineError::other("device identity " + path.string() +
                                              " is empty or missing, and the identity its chats were saved with "
                                              "could not be read from " + store_file.string() + ": " +
                                              recorded.error().display()));
  if (*recorded) {
    TAVIK_LOG_WARN(kTarget, "device identity file empty or missing; taking back the id the store was saved with",
                   {"device", **recorded}, {"path", path.string()});
    TAVIK_TRY(base::write_file_atomic(path, **recorded));
    return **recorded;
  }

  // A new identity is written whole before it becomes visible, so that no
  // reader ever sees a half-written one.
  const std::string fresh = base::new_id();
  if (!existing) {
    // Another process without our lock file (an older engine) may win the race.
    auto made = TAVIK_TRY(base::create_file_once(path, fresh));
    auto winner = base::trim_ascii_space(made.content);
    if (!winner.empty()) return std::string(winner);
    return std::unexpected(EngineError::other("invalid device identity " + path.string() + ": file is empty"));
  }
  // An empty file: someone may have filled it meanwhile; otherwise ours replaces it.
  auto again = TAVIK_TRY(read_device_id(path));
  if (again && !again->empty()) return *again;
  TAVIK_TRY(base::write_file_atomic(path, fresh));
  return fresh;
}

std::string device_name(std::string_view id) {
  auto usable = [](const char* v) -> std::optional<std::string> {
    if (!v || !platform::env::is_valid_utf8(v)) return std::nullopt;
    auto t = base::trim_ascii_space(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto name = usable(std::getenv("TAVIK_DEVICE_NAME"))) return *name;
  if (auto name = platform::computer_name(); name && !base::trim_ascii_space(*name).empty())
    return std::string(base::trim_ascii_space(*name));
  if (auto name = usable(std::getenv("HOSTNAME"))) return *name;
  if (struct utsname u{}; ::uname(&u) == 0)
    if (auto name = usable(u.nodename)) return *name;
  if (auto text = base::read_file("/etc/hostname"))
    if (auto t = base::trim_ascii_space(*text); !t.empty()) return std::string(t);
  return std::string(platform::platform_display_name()) + " device " + std::string(id.substr(0, 8));
}

std::vector<std::string> capabilities() {
  // The device row's list, and the notifications only a background engine
  // beside the app can show.
  std::vector<std::string> list(proto::kOwnDeviceCapabilities.begin(), proto::kOwnDeviceCapabilities.end());
  if (app_managed()) list.push_back("desktop-notifications-v1");
  return list;
}

EngineResult<EngineInfo> engine_info(const std::filesystem::path& data_dir, std::uint32_t number) {
  // Reading the device id makes the data directory when it is missing.
  auto id = TAVIK_TRY(device_id(data_dir));
  return EngineInfo{std::move(id), capabilities(), platform::build_id(), number};
}

EngineCore::EngineCore(EngineProfile profile, platform::InstanceLock lock)
    : lock_(std::move(lock)), profile_(std::move(profile)) {}

// Members go in reverse order: the services (each after those built on it),
// the process attachment, then the instance lock, so the next engine on this
// data directory never meets one of ours still at work. Title runs end
// first: their agents must not outlive the services they report to. The
// threads of services that would otherwise hold their service past the
// engine are ended and waited for (each stop kills the programs they wait
// on), whether or not the engine was shut down before.
EngineCore::~EngineCore() {
  if (!services_) return;
  if (services_->titles) services_->titles->shutdown();
  if (services_->updater) services_->updater->stop();
  // Here, not when the last holder of the services lets go: that may be a
  // request's frame that its runtime drops as it stops, where no wake-up is
  // sent, so the sync's own threads would never hear that it ends.
  if (services_->diff_sync) services_->diff_sync->shutdown();
  if (services_->source_control) services_->source_control->shutdown();
}

EngineResult<std::unique_ptr<EngineCore>> EngineCore::assemble(const EngineProfile& profile,
                                                               std::shared_ptr<HarnessRegistry> harnesses,
                                                               AssemblyOptions options) {
  TAVIK_TRY(platform::paths::create_data_dir(profile.data_dir));
  auto lock = platform::InstanceLock::acquire(profile.data_dir);
  if (!lock) {
    if (lock.error().kind == platform::InstanceLockError::Kind::Io) return std::unexpected(EngineError(lock.error().io));
    return std::unexpected(EngineError::other(lock.error().display()));
  }
  return assemble_locked(profile, std::move(harnesses), std::move(options), std::move(*lock));
}

EngineResult<std::unique_ptr<EngineCore>> EngineCore::assemble_locked(const EngineProfile& profile,
                                                                      std::shared_ptr<HarnessRegistry> harnesses,
                                                                      AssemblyOptions options,
                                                                      platform::InstanceLock lock) {
  // From here on, a failure drops the core, which releases the lock.
  std::unique_ptr<EngineCore> core(new EngineCore(profile, std::move(lock)));
  const auto& data_dir = profile.data_dir;

  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  TAVIK_TRY(update_trial::guard(data_dir));

  core->process_attachment_ =
      std::make_unique<harness::process::registry::Attachment>(harness::process::registry::attach(data_dir));
  harness::process::registry::sweep_in_background(data_dir);

  // Each service is built with the ones above it that it uses.
  auto s = std::make_shared<Services>();
  s->data_dir = data_dir;
  s->mock_harness = options.mock_harness;
  s->device_id = TAVIK_TRY(engine::device_id(data_dir));
  s->device_name = engine::device_name(s->device_id);
  const std::string& id = s->device_id;

  s->harnesses = std::move(harnesses);
  s->harnesses->load_prefs(data_dir);

  // Owner-only, and tightened when an earlier run left them open to others.
  TAVIK_TRY(platform::paths::create_private_dir(profile.profile_dir.parent_path()));
  TAVIK_TRY(platform::paths::create_private_dir(profile.profile_dir));
  s->docs_store = TAVIK_TRY(store::DocsStore::open(profile.profile_dir, store::crdt_codec()));
  s->journal = TAVIK_TRY(store::RunJournal::open(profile.profile_dir));

  s->workspace = TAVIK_TRY(WorkspaceHost::open(
      s->docs_store, WorkspaceIdentity{id, s->device_name, std::string(device_platform()), profile.org_id, profile.user_id}));
  s->auth = Auth::create(auth_settings(data_dir));
  s->auth->start_refresh_loop();
  s->repos = Repos::create(data_dir, id);
  s->history = GitHistory::create(data_dir, id);
  s->repo_configs = TAVIK_TRY(RepoConfigStore::open(profile.profile_dir));
  s->repo_configs->follow_auth(s->auth);
  s->project_actions = TAVIK_TRY(ProjectActionsStore::open(profile.profile_dir));
  s->terminals = Terminals::create();
  s->commands = Commands::create(s->workspace->watch_chats());
  s->uploads = Uploads::from_root_with_fallback(profile.uploads_dir, TAVIK_TRY(legacy_uploads_of(profile)));
  s->titles = TitleGenerator::create(s->workspace, s->harnesses, s->repos);
  s->change_requests = CheckoutChangeRequests::start(s->repos, id);
  s->change_requests->set_change_source(hub_change_source());
  s->source_control = GitHubCli::create();
  s->source_control->attach_store(data_dir / "pull-requests.sqlite3");
  // Saves cut short by a crash of an earlier engine left their files in
  // people's folders; the notes of this folder say where.
  const auto save_notes = profile.profile_dir / "unfinished-saves";
  remove_files_of_cut_saves(save_notes);
  s->workspace_files =
      WorkspaceFiles::create(s->repos, s->workspace, id, {data_dir, profile.uploads_dir}, save_notes);
  // Turn snapshots of earlier engine processes go as the diff sync starts.
  start_snapshot_sweep(data_dir);
  s->diff_sync = CheckoutDiffSync::start_with_timings(s->repos, s->workspace, id, std::chrono::seconds(120),
                                                      std::chrono::seconds(30));
  s->spaces_sync = SpacesSync::start(s->repos, s->workspace, id);
  auto previews = PreviewService::create(profile.profile_dir / "previews.json", id, s->device_name);
  if (!previews) return std::unexpected(EngineError::other(previews.error().display()));
  s->previews = std::move(*previews);

  s->chat_docs = TAVIK_TRY(ChatDocs::create(ChatDocsDeps{.store = s->docs_store, .device_id = id, .workspace = s->workspace}));
  // Run journals of chats the store holds no row for tell of a store that
  // lost its writes: a missing file or write-ahead log, which SQLite itself
  // takes for an empty store. The loss is reported as a rebuild is.
  const std::vector<std::string> unlisted = s->chat_docs->journaled_unlisted_chats(s->journal->dir());
  if (!unlisted.empty()) {
    const std::string reason = s->docs_store->created()
                                   ? "the store file was missing; chats were listed again from their run journals"
                                   : "the store lacks chats of the run journals; they were listed again";
    TAVIK_LOG_ERROR(kTarget, "documents store lost chats", {"reason", reason}, {"chats", unlisted.size()},
                    {"store", s->docs_store->path().string()});
    s->docs_store->report_loss(reason, s->journal->dir());
  }
  // A registry record lost with a damaged store leaves the chats' documents
  // without rows: they are listed again before anything reads the chats.
  if (s->docs_store->rebuilt() || s->workspace->registry_lost())
    (void)s->chat_docs->restore_lost_chats(titles::fallback_title);
  if (!unlisted.empty()) (void)s->chat_docs->restore_journaled_chats(s->journal->dir(), unlisted);
  purge_deleted_chats(*s->workspace, *s->docs_store, *s->journal);
  s->sessions = TAVIK_TRY(SessionsEngine::create(SessionsDeps{
      .device_id = id,
      .chat_docs = s->chat_docs,
      .journal = s->journal,
      .harnesses = s->harnesses,
      .workspace = s->workspace,
      .mock_harness = options.mock_harness,
      .scratch_root = s->repos->scratch_dir(),
      .uploads = s->uploads,
      .generated_images = harness::codex::codex_home() / "generated_images",
      .titles = s->titles,
      .turn_listener = [diff = std::weak_ptr<CheckoutDiffSync>(s->diff_sync)](const std::string& chat,
                                                                              const std::string& cwd) {
        if (auto d = diff.lock()) d->note_turn_start(chat, cwd);
      }}));
  s->doc_host = TAVIK_TRY(DocHost::create(DocHostDeps{.chat_docs = s->chat_docs,
                                                      .sessions = s->sessions,
                                                      .workspace = s->workspace,
                                                      .project_actions = s->project_actions,
                                                      .terminals = s->terminals,
                                                      .uploads = s->uploads,
                                                      .repos = s->repos,
                                                      .repo_configs = s->repo_configs,
                                                      .auth = s->auth,
                                                      .attachment_wait_period = options.attachment_wait_period}));
  s->sessions->follow_chat_deletions(s->sessions->task_executor());
  s->session_activity = SessionActivity::spawn(s->sessions, s->terminals, s->workspace);
  s->recency = std::make_shared<RecencyTable>();
  s->viewport_focus = std::make_shared<ViewportFocus>();
  s->updater = Updater::create(options.edge_url, [sessions = std::weak_ptr<SessionsEngine>(s->sessions),
                                                  terminals = std::weak_ptr<Terminals>(s->terminals),
                                                  commands = std::weak_ptr<Commands>(s->commands)] {
    return quiet(sessions.lock(), terminals.lock(), commands.lock());
  });

  if (update_trial::in_trial()) {
    // The version under trial must not act on queued messages before it has
    // proven itself; stale runs are left for the version that stays.
    s->doc_host->quiesce();
  } else {
    auto recovered = s->sessions->recover_stale();
    if (!recovered)
      TAVIK_LOG_ERROR(kTarget, "stale-session recovery failed", {"error", recovered.error()});
    else if (*recovered > 0)
      TAVIK_LOG_INFO(kTarget, "stale sessions recovered on boot", {"recovered", *recovered});
    s->doc_host->kick_drains();
    s->doc_host->drain_waiting_queues();
  }
  s->chat_docs->spawn_transcript_salvage(s->journal->dir());

  core->services_ = std::move(s);
  return core;
}

QuietPredicate EngineCore::update_quiescence() const {
  return [s = services_] { return quiet(s->sessions, s->terminals, s->commands); };
}

}  // namespace tavik::engine
