#include "engine/methods/folders.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"
#include "engine/assembly/services.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/core/blocking.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/repos/device_folders.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "proto/projectless.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

using Kind = WorkspaceTargetError::Kind;

// Longer than the 6 seconds of the requests that have a deadline of their
// own, so that theirs is what answers them; the rest (entry mutations,
// watches) are answered by this one.
constexpr std::chrono::seconds kTargetResolutionLimit{8};

std::unexpected<WorkspaceTargetError> refuse(Kind kind, std::string message) {
  return std::unexpected(WorkspaceTargetError{kind, std::move(message)});
}

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// `inner` is `outer` or lies inside it (both real paths).
bool within(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The refusal's text is the same whichever devices they are (the desktop
// app knows it by its words); the log names both.
std::string elsewhere(std::string_view what, std::string_view other, std::string_view self) {
  std::string text = std::string(what) + " belongs to another device";
  TAVIK_LOG_INFO("tavik_engine::rpc", "refused a request for another device", {"refusal", text},
                 {"other_device", other}, {"this_device", self});
  return text;
}

// Where the engine keeps its own data: the data directory, the upload
// store and the scratch folder. Plain paths, so that work left running on
// a thread of its own holds none of the services they come from.
struct EnginePlaces {
  fs::path data;
  fs::path uploads;  // empty: no upload store
  fs::path scratch;
};

EnginePlaces places_of(const Services& services) {
  return EnginePlaces{services.repos->data_dir(), services.uploads ? services.uploads->root() : fs::path(),
                      services.repos->scratch_dir()};
}

// A folder of the engine's own data that a chat folder must not be: the
// data directory, the upload store and the scratch folder, and (apart from
// the chat's own scratch folder) anything inside the data directory, which
// holds tokens and transcripts. `own_scratch` is the chat's scratch folder
// when its cwd is one.
bool touches_engine_data(const EnginePlaces& places, const fs::path& folder, const std::optional<fs::path>& own_scratch) {
  for (const fs::path& place : {places.data, places.uploads, places.scratch}) {
    if (place.empty()) continue;
    auto real = real_path(place);
    if (real && within(folder, *real)) return true;  // the folder holds the engine's data
  }
  auto real_data = real_path(places.data);
  if (!real_data || !within(*real_data, folder)) return false;
  if (!own_scratch) return true;
  auto scratch = real_path(places.scratch);
  return !(scratch && folder.parent_path() == *scratch && folder == real_path(*own_scratch));
}

// The chat folder is one of the engine's own data folders or lies inside
// one, apart from the chat's own scratch folder.
bool inside_engine_data(const EnginePlaces& places, const fs::path& folder, const std::optional<fs::path>& own_scratch) {
  for (const fs::path& place : {places.data, places.uploads, places.scratch}) {
    if (place.empty()) continue;
    auto real = real_path(place);
    if (!real || !within(*real, folder)) continue;
    auto scratch = real_path(places.scratch);
    const bool own = own_scratch && scratch && folder.parent_path() == *scratch && folder == real_path(*own_scratch);
    if (!own) return true;
  }
  return false;
}

// The "/"-joined paths, relative to `folder`, of the engine's data folders
// that lie below it (the home folder holds the data folder).
std::vector<std::string> engine_data_below(const EnginePlaces& places, const fs::path& folder) {
  std::vector<std::string> below;
  for (const fs::path& place : {places.data, places.uploads, places.scratch}) {
    if (place.empty()) continue;
    auto real = real_path(place);
    if (!real || *real == folder || !within(folder, *real)) continue;
    below.push_back(real->lexically_relative(folder).generic_string());
  }
  return below;
}

}  // namespace

rpc::RpcError to_rpc_error(const WorkspaceTargetError& error) {
  if (error.kind == Kind::InvalidRequest) return rpc::RpcError::bad_params(error.message);
  return rpc::RpcError::failed(error.message);
}

std::string plain_folder_identity(std::string_view device_id, const fs::path& folder) {
  std::string input(device_id);
  input.push_back('\0');
  input += "plain-folder";
  input.push_back('\0');
  input += base::decode_utf8_lossy(folder.native());
  return "folder-" + base::sha256_hex(input);
}

rpc::RpcResult<proto::Space> project_space(const Services& services, std::string_view space_id) {
  auto space = services.workspace->space(space_id);
  if (!space) return std::unexpected(rpc::RpcError::failed(space.error().display()));
  if (!*space) return std::unexpected(rpc::RpcError::failed("Project space not found"));
  if ((*space)->device_id != services.device_id)
    return std::unexpected(
        rpc::RpcError::failed(elsewhere("Project space", (*space)->device_id, services.device_id)));
  return std::move(**space);
}

rpc::RpcResult<std::string> chat_image_root(const Services& services, std::string_view chat_id) {
  using rpc::RpcError;
  auto chat = services.workspace->chat(chat_id);
  if (!chat) return std::unexpected(RpcError::failed(chat.error().display()));
  if (!*chat) return std::unexpected(RpcError::bad_params("chat not found"));
  if ((*chat)->device_id != services.device_id)
    return std::unexpected(RpcError::bad_params(elsewhere("chat", (*chat)->device_id, services.device_id)));
  auto home = repos::session_home_dir();
  if (!home) return std::unexpected(RpcError::bad_params(home.error()));

  const std::string cwd = (*chat)->cwd.value_or("");
  const std::string_view trimmed = base::trim_ascii_space(cwd);
  if (!(*chat)->cwd || trimmed.empty() || trimmed == "~" || trimmed == "~/")
    return std::unexpected(RpcError::bad_params("the chat has no working folder of its own"));

  std::string folder;
  std::optional<fs::path> own_scratch;
  if (proto::is_scratch_cwd(cwd)) {
    std::string_view name = trimmed;
    while (name.ends_with('/')) name.remove_suffix(1);
    name = name.substr(name.rfind('/') + 1);
    own_scratch = services.repos->scratch_dir() / std::string(name);
    folder = own_scratch->string();
  } else if (trimmed.starts_with("~/")) {
    folder = (*home / std::string(trimmed.substr(2))).string();
  } else {
    folder = cwd;
  }
  if (!fs::path(folder).is_absolute())
    return std::unexpected(RpcError::bad_params("the chat's folder is not an absolute path"));
  auto real = real_path(folder);
  if (!real) return std::unexpected(RpcError::bad_params("the chat's folder doesn't exist"));
  auto real_home = real_path(*home);
  if (!real_home) return std::unexpected(RpcError::bad_params("this host's home folder is unknown"));
  if (within(*real, *real_home) || !real->has_relative_path() || touches_engine_data(places_of(services), *real, own_scratch))
    return std::unexpected(RpcError::bad_params("the chat works in the home folder, above it, or around Vessik's data"));
  return folder;
}

namespace {

// What a workspace target names, read from the registry before any folder
// is looked at: the work on the folders then needs no service.
struct TargetFacts {
  proto::WorkspaceTarget target;
  std::string device_id;
  EnginePlaces places;
  std::optional<proto::Chat> chat;    // a chat target's row
  std::optional<proto::Space> space;  // the space of a space target, or of a chat target's chat
};

// The target's rows, checked: the refusals that need no folder.
std::expected<TargetFacts, WorkspaceTargetError> target_facts(const Services& services,
                                                              const proto::WorkspaceTarget& target) {
  constexpr std::string_view kExactlyOne = "workspace target needs exactly one of chatId or spaceId";
  TargetFacts facts{target, services.device_id, places_of(services), std::nullopt, std::nullopt};
  if (target.chat_id) {
    if (target.space_id) return refuse(Kind::InvalidRequest, std::string(kExactlyOne));
    if (target.checkout_path) return refuse(Kind::InvalidRequest, "checkoutPath applies only to a space target");
    auto chat = services.workspace->chat(*target.chat_id);
    if (!chat) return refuse(Kind::Internal, chat.error().display());
    if (!*chat) return refuse(Kind::NotFound, "chat not found");
    if ((*chat)->device_id != services.device_id)
      return refuse(Kind::Unavailable, elsewhere("chat", (*chat)->device_id, services.device_id));
    if ((*chat)->space_id) {
      if (!(*chat)->cwd) return refuse(Kind::NotFound, "chat has no workspace folder");
      auto space = services.workspace->space(*(*chat)->space_id);
      if (!space) return refuse(Kind::Internal, space.error().display());
      if (!*space) return refuse(Kind::NotFound, "chat workspace space not found");
      if ((*space)->device_id != services.device_id)
        return refuse(Kind::Unavailable, elsewhere("chat space", (*space)->device_id, services.device_id));
      facts.space = std::move(**space);
    }
    facts.chat = std::move(**chat);
  } else {
    if (!target.space_id) return refuse(Kind::InvalidRequest, std::string(kExactlyOne));
    auto space = services.workspace->space(*target.space_id);
    if (!space) return refuse(Kind::Internal, space.error().display());
    if (!*space) return refuse(Kind::NotFound, "space not found");
    if ((*space)->device_id != services.device_id)
      return refuse(Kind::Unavailable, elsewhere("space", (*space)->device_id, services.device_id));
    facts.space = std::move(**space);
  }
  return facts;
}

// The folder the checked target names, from the folders themselves (real
// paths and git, which may hang).
std::expected<ResolvedWorkspace, WorkspaceTargetError> resolve_target_blocking(const TargetFacts& facts) {
  const proto::WorkspaceTarget& target = facts.target;
  fs::path folder;
  if (facts.chat) {
    const proto::Chat& chat = *facts.chat;
    if (facts.space) {
      auto worktree = repos::chat_worktree_path(*chat.cwd, facts.space->path);
      if (!worktree) return refuse(Kind::Unavailable, "chat folder is not a workspace checkout");
      folder = *worktree;
    } else {
      auto cwd = repos::resolve_chat_cwd(chat.cwd.value_or("~"), facts.places.scratch);
      if (!cwd) return refuse(Kind::NotFound, cwd.error());
      if (!cwd->starts_with('/')) return refuse(Kind::InvalidRequest, "chat folder must be absolute");
      std::error_code ec;
      const fs::path real = fs::canonical(*cwd, ec);
      if (ec) return refuse(Kind::Internal, "chat folder is unavailable: " + ec.message());
      if (!fs::is_directory(real)) return refuse(Kind::InvalidRequest, "chat folder is not a directory");
      std::optional<fs::path> own_scratch;
      if (chat.cwd && proto::is_scratch_cwd(*chat.cwd)) own_scratch = *cwd;
      if (inside_engine_data(facts.places, real, own_scratch))
        return refuse(Kind::Unavailable, "chat folder lies in Vessik's data");
      return ResolvedWorkspace{real, plain_folder_identity(facts.device_id, real)};
    }
  } else {
    const proto::Space& space = *facts.space;
    const fs::path candidate = target.checkout_path ? fs::path(*target.checkout_path) : fs::path(space.path);
    // The project folder or one of its worktrees itself: a folder inside
    // one of them is none of its checkouts.
    auto checkout = repos::checkout_for_folder(space.path, candidate);
    if (!checkout || checkout != real_path(candidate))
      return refuse(Kind::InvalidRequest, "checkoutPath is not a workspace checkout");
    folder = *checkout;
  }
  auto id = repos::checkout_id(facts.device_id, folder);
  return ResolvedWorkspace{folder, id ? std::move(*id) : plain_folder_identity(facts.device_id, folder)};
}

}  // namespace

rpc::Task<std::expected<ResolvedWorkspace, WorkspaceTargetError>> resolve_workspace_target(
    const Services& services, const proto::WorkspaceTarget& target) {
  auto facts = target_facts(services, target);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  // Canonical paths and git may hang on a volume that stopped answering:
  // the work runs on a thread the request can leave behind, which may then
  // outlive the engine. It holds copies of the rows and paths it reads and
  // none of the services: a service it held would keep the engine's
  // stores open (and closing them late in the data folder) after the
  // engine stopped.
  auto own = std::make_shared<const TargetFacts>(std::move(*facts));
  std::function<std::expected<ResolvedWorkspace, WorkspaceTargetError>()> job = [own] {
    auto resolved = resolve_target_blocking(*own);
    if (resolved) resolved->withheld = engine_data_below(own->places, resolved->folder);
    return resolved;
  };
  auto resolved = co_await on_disposable_worker("workspace-target", kTargetResolutionLimit, std::move(job));
  if (resolved.answered()) co_return std::move(resolved.answer());
  if (resolved.timed_out()) co_return refuse(Kind::Unavailable, "workspace folder did not answer in time");
  if (const auto* refused = resolved.not_started())
    co_return refuse(Kind::Internal, "workspace target could not be resolved: " + refused->reason);
  co_return refuse(Kind::Internal, "workspace target could not be resolved");
}

rpc::Task<rpc::RpcResult<std::string>> listing_cwd(const Services& services, const proto::HarnessListingParams& p) {
  if (!p.space_id && !p.path) {
    if (!p.chat_id) {
      auto home = repos::session_home_dir();
      if (!home) co_return std::unexpected(rpc::RpcError::failed(home.error()));
      co_return home->string();
    }
    auto chat = services.workspace->chat(*p.chat_id);
    if (!chat) co_return std::unexpected(rpc::RpcError::failed(chat.error().display()));
    if (!*chat) co_return std::unexpected(rpc::RpcError::bad_params("chat not found"));
    if ((*chat)->device_id != services.device_id)
      co_return std::unexpected(
          rpc::RpcError::bad_params(elsewhere("chat", (*chat)->device_id, services.device_id)));
    if (!(*chat)->space_id) {
      const std::string cwd = (*chat)->cwd.value_or("~");
      const fs::path scratch = services.repos->scratch_dir();
      auto folder = co_await blocking([&cwd, &scratch] { return repos::resolve_chat_cwd(cwd, scratch); });
      if (!folder) co_return std::unexpected(rpc::RpcError::failed(folder.error()));
      co_return std::move(*folder);
    }
  }
  const proto::WorkspaceTarget target{p.chat_id, p.space_id, p.path};
  auto resolved = co_await resolve_workspace_target(services, target);
  if (!resolved) co_return std::unexpected(to_rpc_error(resolved.error()));
  co_return resolved->folder.string();
}

std::expected<fs::path, std::string> resolve_known_checkout(const Services& services, std::string_view cwd) {
  const std::string refusal = "cwd is not a known checkout on this device";
  auto spaces = services.workspace->read_spaces();
  if (!spaces) return std::unexpected(refusal);
  for (const auto& space : *spaces) {
    if (space.device_id != services.device_id) continue;
    if (auto checkout = repos::checkout_for_folder(space.path, std::string(cwd))) return *checkout;
  }
  return std::unexpected(refusal);
}

namespace {

using std::chrono_literals::operator""s;

// The folder picker's requests wait this long for a volume to answer.
constexpr std::chrono::milliseconds kFolderWaitLimit = 6s;

// A disposable worker's job answered as the request's reply, or the
// request's own texts for a worker that ended unanswered or took too long.
template <class T>
rpc::RpcResult<T> worker_reply(WorkerOutcome<EngineResult<T>> outcome, std::string_view exited,
                               std::string_view timed_out) {
  if (outcome.timed_out()) return std::unexpected(rpc::RpcError::failed(std::string(timed_out)));
  if (!outcome.answered()) return std::unexpected(rpc::RpcError::failed(std::string(exited)));
  auto& answer = outcome.answer();
  if (!answer) return std::unexpected(rpc::RpcError::failed(answer.error().display()));
  return std::move(*answer);
}

rpc::Task<rpc::RpcResult<FolderListing>> list_folders(MethodCall, proto::ListFoldersParams p) {
  fs::path folder;
  if (p.path && !base::trim_ascii_space(*p.path).empty()) {
    folder = repos::absolutize(*p.path);
  } else {
    auto home = repos::session_home_dir();
    if (!home) co_return std::unexpected(rpc::RpcError::failed(home.error()));
    folder = std::move(*home);
  }
  std::function<EngineResult<FolderListing>()> job = [folder] { return list_folders_blocking(folder); };
  auto outcome = co_await on_disposable_worker("folder-list", kFolderWaitLimit, std::move(job));
  if (auto refused = outcome.not_started())
    co_return std::unexpected(rpc::RpcError::failed("folder listing failed: " + refused->reason));
  co_return worker_reply(std::move(outcome), "folder listing worker exited", "folder listing timed out on the device");
}

rpc::Task<rpc::RpcResult<DriveList>> list_drives(MethodCall, NoParams) {
  std::function<EngineResult<DriveList>()> job = [] { return EngineResult<DriveList>(DriveList{list_drives_blocking()}); };
  auto outcome = co_await on_disposable_worker("drive-list", kFolderWaitLimit, std::move(job));
  co_return worker_reply(std::move(outcome), "drive listing worker exited", "drive listing timed out on the device");
}

rpc::Task<rpc::RpcResult<HomeFolderSearchResult>> search_home(MethodCall call, proto::SearchHomeFoldersRequest p) {
  if (auto checked = p.check(); !checked) co_return std::unexpected(rpc::RpcError::bad_params(std::move(checked.error())));
  auto search = call.services->workspace_files->search();
  const std::uint16_t limit = p.effective_limit();
  std::function<EngineResult<HomeFolderSearchResult>()> job = [search, query = std::move(p.query), limit] {
    return search_home_folders_blocking(*search, query, limit);
  };
  auto outcome = co_await on_disposable_worker("home-folder-search", kFolderWaitLimit, std::move(job));
  co_return worker_reply(std::move(outcome), "folder search worker exited", "folder search timed out");
}

// The paths a chat touched lately, newest first, distinct, at most 32: the
// files its tools read, wrote, edited, patched or searched, then the files
// changed in its checkout's diff. Blocking (the chat's document may have to
// be loaded); never fails, an unreadable source gives nothing.
std::vector<std::string> recent_chat_paths(const Services& services, const std::string& chat_id) {
  constexpr std::size_t kMostRecent = 32;
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (out.size() >= kMostRecent || base::trim_ascii_space(path).empty()) return;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  };
  if (services.chat_docs) {
    if (auto handle = services.chat_docs->open_local(chat_id)) {
      const auto entries = (*handle)->doc()->read_entries();
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        for (auto part = entry->parts.rbegin(); part != entry->parts.rend(); ++part) {
          const auto* tool = part->get_if<doc::MessagePart::Tool>();
          if (!tool) continue;
          std::visit(
              [&](const auto& call) {
                using C = std::decay_t<decltype(call)>;
                if constexpr (std::is_same_v<C, proto::ToolCall::ReadFile> || std::is_same_v<C, proto::ToolCall::WriteFile> ||
                              std::is_same_v<C, proto::ToolCall::EditFile>) {
                  add(call.path);
                } else if constexpr (std::is_same_v<C, proto::ToolCall::ApplyPatch> ||
                                     std::is_same_v<C, proto::ToolCall::Search>) {
                  if (call.path) add(*call.path);
                }
              },
              tool->call.value);
        }
      }
    }
  }
  auto chat = services.workspace->chat(chat_id);
  if (services.diff_sync && chat && *chat) {
    const auto diffs = services.diff_sync->watch_diffs().borrow();
    for (const proto::CheckoutDiff& diff : *diffs) {
      const bool same = (*chat)->checkout_id ? diff.checkout_id == *(*chat)->checkout_id
                                             : ((*chat)->cwd && diff.cwd == *(*chat)->cwd);
      if (!same) continue;
      for (const auto& file : diff.files) add(file.path);
      break;
    }
  }
  return out;
}

rpc::Task<rpc::RpcResult<std::vector<FileSearchMatch>>> search_files_method(MethodCall call,
                                                                           proto::FileSearchParams p) {
  if (auto checked = p.check(); !checked) co_return std::unexpected(rpc::RpcError::bad_params(std::move(checked.error())));
  auto target = co_await resolve_workspace_target(*call.services, p.target());
  if (!target) co_return std::unexpected(to_rpc_error(target.error()));
  auto search = call.services->workspace_files->search();
  // Recent paths lead an empty query of a chat (a blank but not empty one
  // searches names). They come from the chat's document and the checkout
  // diffs, not from the folder, so they are read first, on the blocking
  // pool: the folder's work may hang and outlive the engine on its own
  // thread, which therefore holds only the search pool and plain copies,
  // never a service (one would keep the engine's stores open past it).
  std::vector<std::string> recent;
  if (p.chat_id && p.query.empty()) {
    const Services& services = *call.services;
    const std::string& chat = *p.chat_id;
    recent = co_await blocking([&services, &chat] { return recent_chat_paths(services, chat); });
  }
  std::function<EngineResult<std::vector<FileSearchMatch>>()> job =
      [search, root = target->folder, query = std::move(p.query), recent = std::move(recent)] {
        return search_files_blocking(*search, root, query, recent);
      };
  auto outcome = co_await on_disposable_worker("file-search", kFolderWaitLimit, std::move(job));
  co_return worker_reply(std::move(outcome), "file search worker exited", "file search timed out");
}

}  // namespace

void add_folder_methods(MethodTable& table) {
  table.add({"ListFolders", {}, handler<proto::ListFoldersParams>(list_folders)});
  table.add({"ListDrives", {}, handler<NoParams>(list_drives)});
  table.add({"SearchHomeFolders", {}, handler<proto::SearchHomeFoldersRequest>(search_home)});
  table.add({"ReleaseHomeFolderSearch", {},
             handler<NoParams>([](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<Empty>> {
               release_home_folder_search(*call.services->workspace_files->search());
               co_return Empty{};
             })});
  table.add({"SearchFiles", {}, handler<proto::FileSearchParams>(search_files_method)});
}

}  // namespace tavik::engine
