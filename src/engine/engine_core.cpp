/*
 * Builds and tears down the set of engine services for one data directory, and keeps the device's
 * lasting identity there. Assembly takes the instance lock, settles the device id, then opens the
 * stores and creates the services in dependency order, linking them through setters as their
 * partners come into being. A step that fails drops the half-built core, whose destructor releases
 * what exists and then the lock. The destructor runs in reverse order of declaration and needs the
 * link between sessions and document host cut first. The updater can be swapped while the engine
 * runs, so it has its own mutex.
 */
#include "engine/engine_core.hpp"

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
#include "engine/auth.hpp"
#include "engine/change_requests.hpp"
#include "engine/codex.hpp"
#include "engine/commands.hpp"
#include "engine/diff_sync.hpp"
#include "engine/doc_host.hpp"
#include "engine/engine_rpc.hpp"
#include "engine/previews.hpp"
#include "engine/process_ledger.hpp"
#include "engine/project_actions.hpp"
#include "engine/registry.hpp"
#include "engine/repo_config.hpp"
#include "engine/repos.hpp"
#include "engine/session_activity.hpp"
#include "engine/sessions.hpp"
#include "engine/spaces_sync.hpp"
#include "engine/terminals.hpp"
#include "engine/titles.hpp"
#include "engine/update_trial.hpp"
#include "engine/updater.hpp"
#include "engine/uploads.hpp"
#include "engine/workspace_files.hpp"
#include "engine/workspace_host.hpp"
#include "platform/device.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "proto/entities.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine";
constexpr std::string_view kDeviceIdFile = "device-id";
// The lock is a file of its own because "device-id" can be replaced by a rename. A lock held on
// the replaced file would no longer exclude processes that open the new one.
constexpr std::string_view kDeviceIdLock = "device-id.lock";

// Process-wide, since the mode belongs to the process and not to one core. The release store and
// acquire load let threads read it without a mutex.
std::atomic<bool> g_app_managed{false};

// Accepts -1 as "no lock held". The explicit unlock matters because a flock belongs to the open
// file description: a descriptor duplicated into a forked child would otherwise keep the lock held
// after this close.
void unlock_and_close(int fd) {
  if (fd < 0) return;
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The content of "device-id": none when it is missing, else the trimmed
// text (possibly empty).
base::IoResult<std::optional<std::string>> read_device_id(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    // Only a missing file counts as "no identity yet". Other read failures are passed on, so an
    // existing but unreadable identity is not mistaken for an absent one and replaced.
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(text.error());
  }
  // A file holding only whitespace gives an empty string, which device_id handles differently from
  // a missing file.
  return std::string(base::trim_ascii_space(*text));
}

}  // namespace

void RecencyTable::touch(const std::string& key) {
  std::lock_guard lock(mutex_);
  // The steady clock keeps the order of touches right when the wall clock is changed. Its values
  // mean nothing in another process, so they must not be stored or sent.
  seen_[key] = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> RecencyTable::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(key);
  // A key that was never touched gives none, which callers can tell from an old time.
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

std::string new_id() { return base::new_id(); }
std::int64_t now_ms() { return base::now_ms(); }

bool app_managed() { return g_app_managed.load(std::memory_order_acquire); }
void set_app_managed(bool value) { g_app_managed.store(value, std::memory_order_release); }

std::string_view device_platform() { return platform::platform_id(); }

// Returns the stored identity, or creates one under an exclusive file lock. The three outcomes are
// a usable file (returned as it is), a missing file (ours is linked into place) and an empty file
// (ours is renamed over it).
EngineResult<std::string> device_id(const std::filesystem::path& data_dir) {
  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  const auto lock_path = data_dir / kDeviceIdLock;
  // The lock file is left on disk after use. If it were deleted, one process could hold a lock on
  // the old file while another locks a newly created one, and both would go on.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(EngineError(base::io_error_from_errno("open", lock_path, errno)));
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before the close, which may overwrite errno.
    int code = errno;
    ::close(lock_fd);
    return std::unexpected(EngineError(base::io_error_from_errno("lock", lock_path, code)));
  }
  // Releases the lock on each return below. It is declared before the temporary file's guard, so
  // that file is removed while the lock is still held.
  struct Held {
    int fd;
    ~Held() { unlock_and_close(fd); }
  } held{lock_fd};

  const auto path = data_dir / kDeviceIdFile;
  auto existing = TAVIK_TRY(read_device_id(path));
  if (existing && !existing->empty()) return *existing;

  // A new identity goes to a temporary file first, so that no reader ever
  // sees a half-written one.
  const std::string fresh = base::new_id();
  // The temporary file sits in the data directory because link and rename work only within one
  // file system. The process id and a random id keep its name from colliding with another engine's
  // or with a leftover.
  const auto tmp = data_dir / (".device-id.tmp-" + std::to_string(::getpid()) + "-" + base::new_id());
  // Removes the temporary name on success and failure alike. After a link, "device-id" remains as
  // a second name of the same file; after a rename, the old name is gone and the unlink does
  // nothing.
  struct TempFile {
    std::filesystem::path path;
    ~TempFile() { ::unlink(path.c_str()); }
  } temp{tmp};
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(EngineError(base::io_error_from_errno("create", tmp, errno)));
  bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
  int code = written ? 0 : errno;
  // The content is flushed before the file gets its final name, so that the name is not put in
  // place ahead of the bytes it stands for.
  if (written && ::fsync(fd) != 0) code = errno;
  ::close(fd);
  if (code != 0) return std::unexpected(EngineError(base::io_error_from_errno("write", tmp, code)));

  if (!existing) {
    // A link fails with EEXIST when the name is taken, where a rename would silently replace it.
    // An identity that appeared since the read above is therefore kept.
    if (::link(tmp.c_str(), path.c_str()) == 0) return fresh;
    if (errno != EEXIST) return std::unexpected(EngineError(base::io_error_from_errno("link", path, errno)));
    // Another process without our lock file (an older engine) won the race.
    auto winner = TAVIK_TRY(read_device_id(path));
    if (winner && !winner->empty()) return *winner;
    return std::unexpected(EngineError::other("invalid device identity " + path.string() + ": file is empty"));
  }
  // An empty file: someone may have filled it meanwhile; otherwise ours replaces it.
  auto again = TAVIK_TRY(read_device_id(path));
  if (again && !again->empty()) return *again;
  // A link can't be used here, as the empty file already holds the name. The rename swaps it in
  // one step, so readers find either the old empty file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(EngineError(base::io_error_from_errno("rename", tmp, errno)));
  return fresh;
}

// Tries the sources from the most deliberate to the most general and takes the first usable one:
// the override variable, the system's computer name, HOSTNAME, the network node name,
// "/etc/hostname", and last a name made from the id.
std::string device_name(std::string_view id) {
  // Turns an unset, blank or badly encoded value into none, so that the search moves on to the
  // next source. The result is a copy and doesn't point into the environment.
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
  // Takes the first eight characters of the id: "3f2a9c1e-77b0-..." gives "<platform> device
  // 3f2a9c1e". A shorter id is used whole.
  return std::string(platform::platform_display_name()) + " device " + std::string(id.substr(0, 8));
}

std::vector<std::string> capabilities() {
  // The device row's list, and the notifications only a background engine
  // beside the app can show.
  std::vector<std::string> list(proto::kOwnDeviceCapabilities.begin(), proto::kOwnDeviceCapabilities.end());
  // Read at each call, so the mode has to be set before the list is first handed out.
  if (app_managed()) list.push_back("desktop-notifications-v1");
  return list;
}

EngineResult<EngineInfo> engine_info(const std::filesystem::path& data_dir, std::uint32_t number) {
  // Reading the device id makes the data directory when it is missing.
  auto id = TAVIK_TRY(device_id(data_dir));
  // The values are positional and must follow the field order of EngineInfo.
  return EngineInfo{std::move(id), capabilities(), platform::build_id(), number};
}

EngineCore::EngineCore(EngineProfile profile, bool mock_harness, int lock_fd)
    : profile_(std::move(profile)), mock_harness_(mock_harness), lock_fd_(lock_fd) {}

EngineCore::~EngineCore() {
  // Every service goes before the lock does, so that the next engine on this
  // data directory never meets one of ours still at work. The sessions
  // engine and the document host hold each other until the link is cut.
  if (sessions_) sessions_->clear_doc_host();
  {
    std::lock_guard lock(updater_mutex_);
    updater_.reset();
  }
  // Reverse order of declaration, so a service goes before those it was built from: the session
  // activity before the terminals and workspace, the stores near the end. A reset drops only the
  // core's share; a service that someone else still holds lives on.
  recency_.reset();
  session_activity_.reset();
  auth_.reset();
  titles_.reset();
  uploads_.reset();
  spaces_sync_.reset();
  diff_sync_.reset();
  change_requests_.reset();
  previews_.reset();
  repo_configs_.reset();
  project_actions_.reset();
  commands_.reset();
  terminals_.reset();
  workspace_files_.reset();
  repos_.reset();
  harnesses_.reset();
  workspace_.reset();
  doc_host_.reset();
  sessions_.reset();
  journal_.reset();
  docs_store_.reset();
  process_attachment_.reset();
  // The member is set to -1 as the descriptor is taken, so it can't be closed twice.
  unlock_and_close(std::exchange(lock_fd_, -1));
}

EngineResult<std::unique_ptr<EngineCore>> EngineCore::assemble_with_profile(const EngineProfile& profile,
                                                                            std::shared_ptr<HarnessRegistry> harnesses,
                                                                            bool mock_harness) {
  // The directory must exist before the lock in it can be taken.
  TAVIK_TRY(platform::paths::create_data_dir(profile.data_dir));
  auto lock = platform::InstanceLock::acquire(profile.data_dir);
  if (!lock) {
    // An operating system failure keeps its error code; the other kinds of refusal are passed on
    // as their display text.
    if (lock.error().kind == platform::InstanceLockError::Kind::Io)
      return std::unexpected(EngineError(lock.error().io));
    return std::unexpected(EngineError::other(lock.error().display()));
  }
  // Hands over the bare descriptor. From this call on the core, not the lock object, is
  // responsible for releasing it.
  return assemble_with_profile_locked(profile, std::move(harnesses), mock_harness, lock->into_descriptor());
}

EngineResult<std::unique_ptr<EngineCore>> EngineCore::assemble_with_profile_locked(
    const EngineProfile& profile, std::shared_ptr<HarnessRegistry> harnesses, bool mock_harness, int lock_fd) {
  // From here on, a failure drops the core, which releases the lock.
  std::unique_ptr<EngineCore> core(new EngineCore(profile, mock_harness, lock_fd));
  const auto& data_dir = profile.data_dir;

  // Repeated here because a run that brings its own lock enters at this function directly.
  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  TAVIK_TRY(update_trial::guard(data_dir));

  core->process_attachment_ = ProcessAttachment::attach(data_dir);
  sweep_in_background(data_dir);

  core->device_id_ = TAVIK_TRY(engine::device_id(data_dir));
  // Refers to the core's own string, which stays put because the core is on the heap. It must not
  // be reassigned while the steps below use it.
  const std::string& id = core->device_id_;

  core->harnesses_ = std::move(harnesses);
  core->harnesses_->load_prefs(data_dir);

  std::error_code ec;
  // The error code overload reports failure without throwing, so it leaves as an EngineError like
  // the others. The stores opened next live in this folder.
  std::filesystem::create_directories(profile.profile_dir, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("create", profile.profile_dir, ec.value())));
  core->docs_store_ = TAVIK_TRY(store::DocsStore::open(profile.profile_dir, store::crdt_codec()));

  core->journal_ = TAVIK_TRY(store::RunJournal::open(profile.profile_dir));
  const auto journals = core->journal_->dir();

  core->sessions_ = SessionsEngine::create(id, core->journal_, core->harnesses_);
  core->doc_host_ = DocHost::create(core->docs_store_, id, mock_harness);
  core->device_name_ = engine::device_name(id);
  core->workspace_ = TAVIK_TRY(WorkspaceHost::open(
      core->docs_store_,
      WorkspaceIdentity{id, core->device_name_, std::string(device_platform()), profile.org_id, profile.user_id}));

  core->doc_host_->set_workspace(core->workspace_);
  core->doc_host_->set_sessions(core->sessions_);
  core->sessions_->follow_chat_deletions(core->workspace_);
  core->recency_ = std::make_shared<RecencyTable>();
  // Closes the ownership cycle that the destructor has to cut. From here on the sessions engine
  // and the document host can reach each other, which is in place before recovery starts.
  core->sessions_->set_doc_host(core->doc_host_);

  if (update_trial::in_trial()) {
    // The version under trial must not act on queued messages before it has
    // proven itself; stale runs are left for the version that stays.
    core->doc_host_->quiesce();
  } else {
    auto recovered = core->sessions_->recover_stale();
    // A failed recovery is logged but doesn't stop the boot, and the queues are still kicked
    // afterwards. Recovery comes first, so that stale runs are dealt with before queued messages
    // are taken up.
    if (!recovered)
      TAVIK_LOG_ERROR(kTarget, "stale-session recovery failed", {"error", recovered.error()});
    else if (*recovered > 0)
      TAVIK_LOG_INFO(kTarget, "stale sessions recovered on boot", {"recovered", *recovered});
    core->doc_host_->kick_drains();
  }
  // Outside the branch above, so it also happens during a trial.
  core->doc_host_->spawn_transcript_salvage(journals);

  core->repos_ = Repos::create(data_dir, id);
  core->sessions_->set_scratch_repos_path(core->repos_->scratch_repos_path());
  core->doc_host_->set_repos(core->repos_);

  core->change_requests_ = CheckoutChangeRequests::start(core->repos_, id);
  core->workspace_files_ = WorkspaceFiles::create(core->repos_, core->workspace_, id);
  core->terminals_ = Terminals::create();
  // Comes after the sessions engine, terminals and workspace, since it is given all three.
  core->session_activity_ = SessionActivity::spawn(core->sessions_, core->terminals_, core->workspace_);
  core->commands_ = Commands::create();
  core->commands_->follow_chats(core->workspace_);

  core->project_actions_ = TAVIK_TRY(ProjectActionsStore::open(profile.profile_dir));
  core->doc_host_->set_project_action_runtime(core->project_actions_, core->terminals_);
  core->repo_configs_ = TAVIK_TRY(RepoConfigStore::open(profile.profile_dir));
  core->doc_host_->set_repo_configs(core->repo_configs_);

  auto previews = PreviewService::create(profile.profile_dir / "previews.json", id, core->device_name_);
  // The preview service has an error type of its own, so its display text is carried over instead.
  if (!previews) return std::unexpected(EngineError::other(previews.error().display()));
  core->previews_ = std::move(*previews);

  // No fallback folder is given, so uploads are read from the profile's folder alone.
  core->uploads_ = Uploads::from_root_with_fallback(profile.uploads_dir, std::nullopt);
  core->doc_host_->set_uploads(core->uploads_);
  core->sessions_->set_generated_images(core->uploads_, codex::codex_home() / "generated_images");

  core->titles_ = TitleGenerator::create(core->workspace_, core->harnesses_, core->repos_);
  core->sessions_->set_titles(core->titles_);

  core->diff_sync_ = CheckoutDiffSync::start_with_timings(core->repos_, core->workspace_, id, std::chrono::seconds(120),
                                                          std::chrono::seconds(30));
  // The listener holds the diff sync weakly. The destructor drops the diff sync before the
  // sessions engine, so a turn that starts in between finds nothing to notify, and the listener
  // doesn't keep the service alive.
  core->sessions_->set_turn_listener(
      [diff = std::weak_ptr<CheckoutDiffSync>(core->diff_sync_)](const std::string& chat) {
        if (auto d = diff.lock()) d->note_turn_start(chat);
      });
  core->spaces_sync_ = SpacesSync::start(core->repos_, core->workspace_, id);

  core->auth_ = Auth::create(auth_settings(data_dir));
  core->doc_host_->set_auth(core->auth_);
  core->repo_configs_->follow_auth(core->auth_);
  return core;
}

// Copies shared pointers into a new service, so the service keeps what it uses alive independently
// of the core's own references.
std::shared_ptr<rpc::RpcService> EngineCore::rpc_service() const {
  EngineRpcParts parts;
  parts.device_id = device_id_;
  parts.capabilities = capabilities();
  parts.build = platform::build_id();
  parts.sessions = sessions_;
  parts.doc_host = doc_host_;
  parts.workspace = workspace_;
  parts.harnesses = harnesses_;
  parts.repos = repos_;
  parts.workspace_files = workspace_files_;
  parts.terminals = terminals_;
  parts.project_actions = project_actions_;
  parts.change_requests = change_requests_;
  parts.diff_sync = diff_sync_;
  parts.uploads = uploads_;
  parts.previews = previews_;
  parts.commands = commands_;
  parts.recency = recency_;
  parts.repo_configs = repo_configs_;
  parts.auth = auth_;
  // Passes the updater set at this moment, or null. A later set_updater doesn't change the pointer
  // handed over here.
  parts.updater = updater();
  return std::make_shared<EngineRpc>(std::move(parts));
}

void EngineCore::set_updater(std::shared_ptr<Updater> updater) {
  // Declared outside the locked block so that it outlives the lock. The mutex isn't recursive, and
  // an old updater whose destructor called back into updater() would otherwise deadlock.
  std::shared_ptr<Updater> previous;
  {
    std::lock_guard lock(updater_mutex_);
    previous = std::exchange(updater_, std::move(updater));
  }
  // `previous` is dropped here, outside the lock.
}

std::shared_ptr<Updater> EngineCore::updater() const {
  // The copy is made under the lock, and the caller's share keeps the updater alive even if it is
  // replaced right afterwards.
  std::lock_guard lock(updater_mutex_);
  return updater_;
}

QuietPredicate EngineCore::update_quiescence() const {
  // Captures the three services and not the core, so the predicate can be called after the core is
  // gone. Nothing is cached: one open terminal gives false now, and the next call after it closes
  // can give true.
  return [sessions = sessions_, terminals = terminals_, commands = commands_] {
    return !sessions->any_active() && !terminals->any_open() && !commands->running();
  };
}

}  // namespace tavik::engine
