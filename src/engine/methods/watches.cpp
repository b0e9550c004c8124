// Streams that follow the registry, previews and checkouts.
//
// Every stream here reads a latest-value channel of a service: the first
// item is the value at the first read, each later one the newest value after
// a change, so a burst of publications costs one item and nothing queues up.
// A stream holds a channel's read lock only while it converts the value,
// never across a wait, and ends quietly (the done frame) when the channel's
// sender is gone. A watch of the registry's lists first publishes what was
// written before it was asked for, so it starts with every write the caller
// already had answered.
//
// With {"changes": true} the chat, device and session watches send the
// whole list once and then only what changed: {"changed": [...], "removed":
// [keys], "order": [keys]?}. A chat or device is keyed by its id; a session
// by its chat and device together ([chatId, deviceId]), since one chat can
// run on two devices at once and both sessions must arrive.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "base/utf8.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/methods/streams.hpp"
#include "engine/previews/previews.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/merged_sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "proto/chat_params.hpp"
#include "proto/entities.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using rpc::RpcError;
using rpc::RpcResult;

using stream_detail::parsed;

// Only the JSON value true asks for changes.
bool wants_changes(const json::Value& params) {
  const json::Node* changes = params->is_object() ? params->find("changes") : nullptr;
  return changes && changes->is_bool() && changes->as_bool();
}

template <class T>
std::unique_ptr<rpc::ItemStream> list_stream(async::WatchReceiver<std::vector<T>> receiver, bool changes) {
  if (changes) return change_stream(std::move(receiver));
  return snapshot_stream(std::move(receiver));
}

// The host's chat list together with the chats written since the last read,
// so that a pass over many chats compares only those. The host is not kept
// alive by its watchers: once it is gone its channel closes and the stream
// ends.
struct HostChatsRead {
  std::weak_ptr<WorkspaceHost> host;
  std::uint64_t since = 0;
  std::uint64_t from = 0;  // the mark before the last read

  template <class F>
  void operator()(async::WatchReceiver<std::vector<proto::Chat>>& receiver, F&& f) {
    from = since;
    if (auto alive = host.lock()) {
      alive->read_chats_since(receiver, since, std::forward<F>(f));
      return;
    }
    since = 0;
    PlainListRead{}(receiver, std::forward<F>(f));
  }
  // Made once a change for every follower while the host lives.
  template <class Make>
  std::shared_ptr<const std::string> keys_text(Make&& make) {
    if (auto alive = host.lock()) return alive->chat_keys_text().at(since, std::forward<Make>(make));
    return PlainListRead{}.keys_text(std::forward<Make>(make));
  }
  template <class Make>
  ListStep<proto::Chat> step(const std::vector<proto::Chat>& list, const ChangedKeys* changed,
                             const std::shared_ptr<const SharedRows<proto::Chat>>& held, Make&& make) {
    auto alive = host.lock();
    if (!alive || since == 0) return PlainListRead::own_step(list, changed, held, std::forward<Make>(make));
    return alive->chat_steps().at(since, list, from, held, changed, rows_of<proto::Chat>, std::forward<Make>(make));
  }
};

// A whole list as one item: at once, then the newest list after every
// change, as the snapshot stream sends it (an equal list sent again is
// another item). The text is the one its source shares between all its
// followers, written once a change; `Source::text(receiver)` reads and marks
// the receiver and gives it, or null once the source is gone.
template <class T, class Source>
class SharedListStream final : public rpc::ItemStream {
 public:
  SharedListStream(async::WatchReceiver<std::vector<T>> receiver, Source source)
      : receiver_(std::move(receiver)), source_(std::move(source)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    std::optional<std::string> item = co_await next_text();
    if (!item) co_return std::nullopt;
    co_return parsed(*item);
  }

  // The list's text, sent as it is. Text that would not parse (a string
  // that is no UTF-8) ends the stream, as it does for `next`.
  rpc::Task<std::optional<std::string>> next_text() override {
    std::shared_ptr<const SharedListText> text = co_await next_list();
    if (!text) co_return std::nullopt;
    co_return text->text;
  }

  // The list's text as its source shares it: every follower's connection
  // writes the one text, none copies it.
  rpc::Task<std::optional<rpc::StreamItem>> next_item() override {
    std::shared_ptr<const SharedListText> text = co_await next_list();
    if (!text) co_return std::nullopt;
    co_return rpc::StreamItem(rpc::SharedText(text, &text->text));
  }
  bool follows_latest_value() const override { return true; }

 private:
  // The next list, a text that parses; null at the stream's end.
  rpc::Task<std::shared_ptr<const SharedListText>> next_list() {
    if (ended_) co_return nullptr;
    if (sent_ && !co_await receiver_.changed()) {
      ended_ = true;
      co_return nullptr;
    }
    sent_ = true;
    std::shared_ptr<const SharedListText> text = source_.text(receiver_);
    if (!text) {
      auto list = receiver_.borrow_and_update();
      auto own = std::make_shared<SharedListText>();
      own->text = json::to_text(*list);
      own->valid_utf8 = base::is_valid_utf8(own->text);
      text = std::move(own);
    }
    if (!text->valid_utf8) {
      ended_ = true;
      co_return nullptr;
    }
    co_return text;
  }

  async::WatchReceiver<std::vector<T>> receiver_;
  Source source_;
  bool sent_ = false;
  bool ended_ = false;
};

// The host's chat list text. The host is not kept alive by its watchers:
// once it is gone its channel closes and the stream ends.
struct HostChatsText {
  std::weak_ptr<WorkspaceHost> host;
  std::shared_ptr<const SharedListText> text(async::WatchReceiver<std::vector<proto::Chat>>& receiver) const {
    auto alive = host.lock();
    return alive ? alive->chats_text(receiver) : nullptr;
  }
};

std::unique_ptr<rpc::ItemStream> chats_stream(const std::shared_ptr<WorkspaceHost>& host, bool changes) {
  if (changes) return change_stream(host->watch_chats(), HostChatsRead{host});
  return std::make_unique<SharedListStream<proto::Chat, HostChatsText>>(host->watch_chats(), HostChatsText{host});
}

// The chats' diff interests a stream keeps.
using DiffInterests = std::vector<CheckoutDiffSync::ChatInterest>;

// --- workspace git status ---------------------------------------------------

// The git status entry of one checkout, sent again only when it differs
// from the one sent last.
class GitStatusStream final : public rpc::ItemStream {
 public:
  GitStatusStream(async::WatchReceiver<std::vector<proto::CheckoutGitStatus>> receiver, std::string checkout_id)
      : receiver_(std::move(receiver)), checkout_id_(std::move(checkout_id)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    for (;;) {
      if (sent_ && !co_await receiver_.changed()) co_return std::nullopt;
      std::optional<proto::CheckoutGitStatus> entry;
      {
        auto list = receiver_.borrow_and_update();
        auto it = std::ranges::find(*list, checkout_id_, &proto::CheckoutGitStatus::checkout_id);
        if (it != list->end()) entry = *it;
      }
      if (sent_ && entry == last_) continue;
      sent_ = true;
      last_ = std::move(entry);
      co_return parsed("{\"status\":" + (last_ ? json::to_text(*last_) : std::string("null")) + "}");
    }
  }
  bool follows_latest_value() const override { return true; }

 private:
  async::WatchReceiver<std::vector<proto::CheckoutGitStatus>> receiver_;
  std::string checkout_id_;
  std::optional<proto::CheckoutGitStatus> last_;
  bool sent_ = false;
};

Reply<rpc::RpcReply> watch_workspace_git_status(MethodCall call, proto::WatchWorkspaceFilesRequest request) {
  const Services& services = *call.services;
  auto resolved = co_await resolve_workspace_target(services, request.target);
  if (!resolved) co_return std::unexpected(to_rpc_error(resolved.error()));
  DiffInterests guards;
  if (request.target.chat_id) {
    guards.push_back(services.diff_sync->retain_chat(*request.target.chat_id));
    // A chat without a project has the identity of a plain folder for its
    // files; its status is that of the git checkout it works in, if any.
    if (resolved->checkout_id.starts_with("folder-")) {
      std::function<std::optional<std::string>()> job = [device = services.device_id, folder = resolved->folder] {
        return repos::checkout_id(device, folder);
      };
      auto id = co_await on_disposable_worker("status-identity", std::chrono::seconds(6), std::move(job));
      if (id.answered() && id.answer()) resolved->checkout_id = std::move(*id.answer());
    }
  } else {
    // Every chat working inside the watched folder; none when the folder
    // itself cannot be made canonical.
    auto chats = services.workspace->read_chats();
    std::vector<proto::Chat> list = chats ? std::move(*chats) : std::vector<proto::Chat>{};
    guards = co_await blocking([&] {
      std::error_code ec;
      const fs::path root = fs::canonical(resolved->folder, ec);
      return ec ? DiffInterests{} : services.diff_sync->retain_chats_under(root, list);
    });
  }
  co_return rpc::RpcReply::stream(guarded_stream(
      std::move(guards),
      std::make_unique<GitStatusStream>(services.diff_sync->watch_git_status(), std::move(resolved->checkout_id))));
}

// --- previews -------------------------------------------------------------------

// The item of a chat's previews: the services of the chat's device that the
// engine started for the chat or its project folder.
struct PreviewsItem {
  std::vector<proto::PreviewService> services;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> error;
  std::optional<std::string> project_name;
  bool remote = false;

  static constexpr auto json = json::record<PreviewsItem>(
      "PreviewsItem", json::field<&PreviewsItem::services>("services"),
      json::field<&PreviewsItem::proxy_port>("proxyPort"),
      json::field<&PreviewsItem::error>("error", json::optional, json::null_when_absent),
      json::field<&PreviewsItem::project_name>("projectName", json::optional, json::null_when_absent),
      json::field<&PreviewsItem::remote>("remote"));
};

// A path by its components: "/a/./b/" is "/a/b".
fs::path components(std::string_view text) {
  fs::path path = fs::path(text).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Equal as texts, or as paths component by component.
bool same_folder(std::string_view a, const std::string& b) {
  return a == b || components(a) == components(b);
}

bool service_belongs_to_chat(const proto::PreviewService& service, std::string_view chat_id,
                             std::string_view device_id, const std::optional<std::string>& project) {
  if (service.device_id != device_id || !service.tavik_owned) return false;
  if (service.chat_id && *service.chat_id == chat_id) return true;
  return project && same_folder(service.project_cwd, *project);
}

// Follows the preview catalogue and the chat list; the chat's row is read
// afresh for every item. The stream ends when the chat is deleted: its
// previews have no project to belong to any more. It is opened on a chat
// list already published with the chat in it, so the deletion is a change
// of that list.
class PreviewsStream final : public rpc::ItemStream {
 public:
  PreviewsStream(std::shared_ptr<WorkspaceHost> workspace, std::shared_ptr<PreviewService> previews,
                 std::string chat_id, proto::Chat chat)
      : workspace_(std::move(workspace)),
        previews_(std::move(previews)),
        catalogue_(previews_->watch_catalogue()),
        chats_(workspace_->watch_chats()),
        chat_id_(std::move(chat_id)),
        chat_(std::move(chat)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    if (sent_ && !co_await wait_for_change()) co_return std::nullopt;
    sent_ = true;
    PreviewCatalogue catalogue;
    {
      auto value = catalogue_.borrow_and_update();
      catalogue = *value;
    }
    (void)chats_.borrow_and_update();  // read only to count the change as seen
    auto row = workspace_->chat(chat_id_);
    if (row) {
      if (!*row) co_return std::nullopt;
      chat_ = std::move(**row);
    }  // a failed read keeps the row read last
    PreviewsItem item{.proxy_port = catalogue.proxy_port, .error = std::move(catalogue.error)};
    item.remote = chat_.device_id != workspace_->device_id();
    std::optional<std::string> project;
    if (chat_.cwd && !chat_.cwd->empty()) project = co_await project_folder(*chat_.cwd, !item.remote);
    if (project) {
      const fs::path name = components(*project).filename();
      if (!name.empty() && name != "." && name != "..") item.project_name = base::decode_utf8_lossy(name.string());
    }
    for (auto& service : catalogue.services)
      if (service_belongs_to_chat(service, chat_id_, chat_.device_id, project))
        item.services.push_back(std::move(service));
    co_return parsed(json::to_text(item));
  }
  bool follows_latest_value() const override { return true; }

 private:
  // False when the source that changed is gone.
  rpc::Task<bool> wait_for_change() {
    for (;;) {
      if (catalogue_.has_changed() || chats_.has_changed()) co_return true;
      if (catalogue_.is_closed() || chats_.is_closed()) co_return false;
      const async::ChangeNotifier::Watched watched[] = {{&catalogue_.changes(), catalogue_.changes().version()},
                                                        {&chats_.changes(), chats_.changes().version()}};
      if (catalogue_.ready() || chats_.ready()) continue;
      co_await async::ChangeNotifier::wait_any(watched);
    }
  }

  // A local folder in its canonical form (as given when that fails).
  static rpc::Task<std::string> project_folder(std::string cwd, bool local) {
    if (!local) co_return cwd;
    // Captured by reference: the frame outlives the blocking call, and GCC 12
    // destroys a string captured by value twice across coroutine frames.
    co_return co_await blocking([&cwd] {
      std::error_code ec;
      auto canonical = fs::canonical(cwd, ec);
      return ec ? cwd : canonical.string();
    });
  }

  std::shared_ptr<WorkspaceHost> workspace_;
  std::shared_ptr<PreviewService> previews_;
  async::WatchReceiver<PreviewCatalogue> catalogue_;
  async::WatchReceiver<std::vector<proto::Chat>> chats_;
  std::string chat_id_;
  proto::Chat chat_;
  bool sent_ = false;
};

Reply<rpc::RpcReply> watch_previews(MethodCall call, proto::WatchPreviewsParams p) {
  const Services& services = *call.services;
  // The stream learns of the chat's deletion from the published chat list,
  // so that list must hold the chat before the stream follows it: a chat
  // created and deleted before the writer task runs would otherwise never
  // appear in it, its deletion would change nothing there, and the stream
  // would wait for good.
  services.workspace->publish_pending();
  auto chat = services.workspace->chat(p.chat_id);
  if (!chat) co_return std::unexpected(RpcError::failed(chat.error().display()));
  if (!*chat) co_return std::unexpected(RpcError::failed("Project session not found"));
  if (!services.previews) co_return std::unexpected(RpcError::failed("Preview discovery unavailable"));
  co_return rpc::RpcReply::stream(
      std::make_unique<PreviewsStream>(services.workspace, services.previews, std::move(p.chat_id), std::move(**chat)));
}

// --- the rows -------------------------------------------------------------------

// The registry's host, with what was written before this request published:
// a watch opened after a write (a Mutate's reply, say) starts with it.
const std::shared_ptr<WorkspaceHost>& current(const Services& services) {
  services.workspace->publish_pending();
  return services.workspace;
}

// The merged sessions list, with the chats that changed since the last
// read, and its text shared by all its whole-list watchers.
struct MergedSessionsRead {
  std::shared_ptr<MergedSessions> merged;
  std::uint64_t since = 0;
  std::uint64_t from = 0;  // the mark before the last read

  template <class F>
  void operator()(async::WatchReceiver<std::vector<proto::Session>>& receiver, F&& f) {
    from = since;
    merged->read_since(receiver, since, std::forward<F>(f));
  }
  template <class Make>
  std::shared_ptr<const std::string> keys_text(Make&& make) {
    return merged->keys_text().at(since, std::forward<Make>(make));
  }
  template <class Make>
  ListStep<proto::Session> step(const std::vector<proto::Session>& list, const ChangedKeys* changed,
                                const std::shared_ptr<const SharedRows<proto::Session>>& held, Make&& make) {
    return merged->steps().at(since, list, from, held, changed, rows_of<proto::Session>, std::forward<Make>(make));
  }
};

struct MergedSessionsText {
  std::shared_ptr<MergedSessions> merged;
  std::shared_ptr<const SharedListText> text(async::WatchReceiver<std::vector<proto::Session>>& receiver) const {
    return merged->text(receiver);
  }
};

// The sessions this device runs (with their terminals' activity once the
// activity tracker runs), merged with the other devices' rows: one list
// shared by every watcher.
std::unique_ptr<rpc::ItemStream> sessions_stream(const Services& services, bool changes) {
  auto [merged, receiver] =
      current(services)->merged_sessions(services.sessions->watch_activity(), services.sessions->activity_since());
  if (changes) return change_stream(std::move(receiver), MergedSessionsRead{std::move(merged)});
  return std::make_unique<SharedListStream<proto::Session, MergedSessionsText>>(std::move(receiver),
                                                                                MergedSessionsText{std::move(merged)});
}

// A chat named by a JSON text; anything else names none.
std::optional<std::string> named_chat(const json::Value& params) {
  const json::Node* chat = params->is_object() ? params->find("chatId") : nullptr;
  if (!chat || !chat->is_string()) return std::nullopt;
  return std::string(chat->as_string());
}

}  // namespace

void add_watch_methods(MethodTable& table) {
  table.add({"WatchChats", {.agents = true},
             handler<json::Value>([](MethodCall call, json::Value params) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(chats_stream(current(*call.services), wants_changes(params)));
             })});
  table.add({"WatchSessions", {.agents = true},
             handler<json::Value>([](MethodCall call, json::Value params) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(sessions_stream(*call.services, wants_changes(params)));
             })});
  table.add({"WatchSpaces", {.agents = true}, handler<NoParams>([](MethodCall call, NoParams) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(snapshot_stream(current(*call.services)->watch_spaces()));
             })});
  table.add({"WatchDevices", {.agents = true},
             handler<json::Value>([](MethodCall call, json::Value params) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(list_stream(current(*call.services)->watch_devices(), wants_changes(params)));
             })});
  table.add({"WatchSidebarPreferences", {}, handler<NoParams>([](MethodCall call, NoParams) -> Reply<rpc::RpcReply> {
               co_return rpc::RpcReply::stream(snapshot_stream(current(*call.services)->watch_sidebar_preferences()));
             })});
  table.add({"WatchCheckoutDiffs", {},
             handler<json::Value>([](MethodCall call, json::Value params) -> Reply<rpc::RpcReply> {
               CheckoutDiffSync& sync = *call.services->diff_sync;
               DiffInterests guards;
               if (auto chat = named_chat(params)) guards.push_back(sync.retain_chat(std::move(*chat)));
               co_return rpc::RpcReply::stream(guarded_stream(std::move(guards), snapshot_stream(sync.watch_diffs())));
             })});
  table.add({"WatchWorkspaceGitStatus", {}, handler<proto::WatchWorkspaceFilesRequest>(watch_workspace_git_status)});
  table.add({"WatchPreviews", {}, handler<proto::WatchPreviewsParams>(watch_previews)});
}

}  // namespace tavik::engine
