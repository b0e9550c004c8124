#include "mcp/tools_media.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/co_try.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "mcp/resolve.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp/value_writing.hpp"
#include "proto/background_methods.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageShown =
    "Shown to the reader above your reply. Don't mention or describe the image; reply with only what it doesn't "
    "already show.";
constexpr std::string_view kVisualShown =
    "Shown to the reader above your reply. Don't mention or describe the visual; reply with only what it doesn't "
    "already say.";
constexpr std::string_view kWaitedOn =
    "This chat reads as waiting on that work after your turn, until it ends and you're woken.";
constexpr std::string_view kNoLongerWaitedOn = "No longer waited on.";
constexpr std::string_view kNothingWaitedOn =
    "None of those are running background tasks of yours now (they may have ended): nothing is waited on.";

std::string only_in_chat(std::string_view tool) {
  return std::string(tool) + " only works from an agent Vessik launched in a chat";
}

// Where the files an agent names may be: the chat's folder, which relative
// paths start from, and its project's folder.
struct ChatFolders {
  fs::path base;
  std::vector<fs::path> roots;
};

// Why a file was not read.
struct FileFailure {
  enum class Kind { Unreadable, Nul, Outside, Link, NotFile, TooLarge } kind;
  std::string cause;  // the system's reason, for Unreadable
};

FileFailure unreadable(int code) { return {FileFailure::Kind::Unreadable, std::strerror(code)}; }

// The file `given` names, read whole when it is at most `limit` bytes. The
// folders on its way may be links (they are resolved before the containment
// check); the file itself may not.
std::expected<std::string, FileFailure> read_limited(const std::string& given, const ChatFolders& folders,
                                                     std::uint64_t limit) {
  // Cut at the NUL, the path would name another file than the one given.
  if (base::has_nul(given)) return std::unexpected(FileFailure{FileFailure::Kind::Nul, {}});
  fs::path full = fs::path(given);
  if (full.is_relative()) full = folders.base / full;
  full = full.lexically_normal();
  std::error_code ec;
  fs::path real;
  const fs::path leaf = full.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    real = fs::canonical(full, ec);
  } else {
    real = fs::canonical(full.parent_path(), ec);
    real /= leaf;
  }
  if (ec) return std::unexpected(unreadable(ec.value()));
  const bool inside = std::ranges::any_of(folders.roots, [&](const fs::path& root) {
    return base::path_is_within(real, root);
  });
  if (!inside) return std::unexpected(FileFailure{FileFailure::Kind::Outside, {}});

  // Judged by what was opened: a FIFO or link swapped in after the checks
  // above is refused at once instead of holding the file pool.
  auto bytes = base::read_regular_file(real, limit);
  if (!bytes) {
    switch (const int code = bytes.error().code) {
      case base::kNotRegularFile: return std::unexpected(FileFailure{FileFailure::Kind::NotFile, {}});
      case ELOOP: return std::unexpected(FileFailure{FileFailure::Kind::Link, {}});
      case EFBIG: return std::unexpected(FileFailure{FileFailure::Kind::TooLarge, {}});
      default: return std::unexpected(unreadable(code));
    }
  }
  return std::move(*bytes);
}

// File work runs here, off the threads that serve calls.
boost::asio::thread_pool& file_pool() {
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

using ReadOutcome = std::expected<std::string, FileFailure>;

// Reads on the file pool, then hands the result back to the waiting task on
// its own executor. The pool thread keeps nothing of the waiter's executor
// once it has handed the result over (the work guard goes with it), so the
// waiter's runtime may end as soon as the task has what it waited for.
rpc::Task<ReadOutcome> read_file(std::string given, const ChatFolders& folders, std::uint64_t limit) {
  auto start = [](auto handler, std::string path, ChatFolders roots, std::uint64_t most) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(file_pool(), [handler = std::move(handler), work = std::move(work), path = std::move(path),
                                    roots = std::move(roots), most]() mutable {
      ReadOutcome read = read_limited(path, roots, most);
      auto back = work.get_executor();
      boost::asio::post(back, [handler = std::move(handler), work = std::move(work), read = std::move(read)]() mutable {
        work.reset();
        std::move(handler)(std::move(read));
      });
    });
  };
  auto reading = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ReadOutcome)>(
      start, boost::asio::use_awaitable, std::move(given), folders, limit);
  ReadOutcome read = co_await std::move(reading);
  co_return read;
}

// A chat's folder as the registry gives it, made absolute: "~" and "~/..."
// (a home or scratch folder) start from the home folder; none otherwise.
std::optional<fs::path> absolute_folder(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  const std::string_view text = base::trim_white_space(*given);
  if (text.empty()) return std::nullopt;
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / std::string(text.substr(std::min<std::size_t>(text.size(), 2)));
  }
  fs::path path{std::string(text)};
  if (path.is_relative()) return std::nullopt;
  return path;
}

// The calling chat's folders, from the engine's lists as they are now: the
// folder its agent runs in (where relative paths start), the folder the
// chat names, and its project's folder.
rpc::Task<TavikResult<ChatFolders>> chat_folders(Tavik tavik, std::string chat_id, std::string_view tool) {
  auto reading = chats(tavik);
  TAVIK_CO_TRY(list, co_await std::move(reading));
  auto chat = std::ranges::find(list, chat_id, &proto::Chat::id);
  std::vector<fs::path> named;
  if (chat != list.end()) {
    if (auto ran = absolute_folder(chat->harness_session_cwd)) named.push_back(std::move(*ran));
    if (auto own = absolute_folder(chat->cwd)) named.push_back(std::move(*own));
  }
  if (named.empty())
    co_return std::unexpected(
        TavikError::of(std::string(tool) + " reads files in this chat's folder, and this chat has none"));
  ChatFolders out;
  out.base = named.front();
  if (chat->space_id) {
    auto listing = spaces(tavik);
    TAVIK_CO_TRY(all, co_await std::move(listing));
    for (const auto& space : all)
      if (space.id == *chat->space_id && !space.path.empty()) named.emplace_back(space.path);
  }
  for (const auto& folder : named) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (!ec) out.roots.push_back(std::move(real));
  }
  co_return out;
}

// The failure text of a file the image tool could not read.
std::string image_failure(std::string_view given, const FileFailure& f) {
  const std::string path = proto::unicode::echoed_text(given);
  switch (f.kind) {
    case FileFailure::Kind::Unreadable:
      return TavikError::wrapping("can't read " + path, f.cause).display();
    case FileFailure::Kind::Nul:
      return path + " holds a NUL character";
    case FileFailure::Kind::Outside:
      return path + " is outside this chat's folders";
    case FileFailure::Kind::Link:
      return path + " is a link; name the file itself";
    case FileFailure::Kind::NotFile:
      return path + " is not a file";
    case FileFailure::Kind::TooLarge:
      return too_large(given).display();
  }
  return path;
}

std::string asset_failure(std::string_view name, std::string_view given, const FileFailure& f) {
  const std::string asset = "asset '" + proto::unicode::echoed_text(name) + "'";
  const std::string path = proto::unicode::echoed_text(given);
  switch (f.kind) {
    case FileFailure::Kind::Unreadable:
      return TavikError::wrapping(asset + ": can't read " + path, f.cause).display();
    case FileFailure::Kind::Nul:
      return asset + ": " + path + " holds a NUL character";
    case FileFailure::Kind::Outside:
      return asset + ": " + path + " is outside this chat's folders";
    case FileFailure::Kind::Link:
      return asset + ": " + path + " is a link; name the file itself";
    case FileFailure::Kind::NotFile:
      return asset + ": " + path + " is not a file";
    case FileFailure::Kind::TooLarge:
      return asset + " is over 8 MB";
  }
  return asset;
}

std::string image_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty()) return "image";
  return base::decode_utf8_lossy(name);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sends what the chat shows to the engine; the reply under `key`, with the
// tool's word to the agent.
rpc::Task<ToolOutcome> publish(Tavik tavik, std::string method, json::Value params, std::string key,
                               std::string_view message) {
  auto publishing = tavik.request(std::move(method), std::move(params));
  auto reply = co_await std::move(publishing);
  if (!reply) co_return std::unexpected(reply.error().display());
  ObjectWriter out;
  out.write_member(key, *reply);
  out.write_member("message", message);
  co_return out.finish();
}

}  // namespace

bool plain_asset_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

rpc::Task<ToolOutcome> show_image(Tavik tavik, proto::ShowImageArgs args) {
  constexpr std::string_view kTool = "show_image";
  if (!tavik.origin().chat_id) co_return std::unexpected(only_in_chat(kTool));
  const std::string chat_id = *tavik.origin().chat_id;
  auto finding = chat_folders(tavik, chat_id, kTool);
  auto folders = co_await std::move(finding);
  if (!folders) co_return std::unexpected(folders.error().display());
  auto reading = read_file(args.path, *folders, kMaxImageBytes);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(image_failure(args.path, bytes.error()));

  ObjectWriter params;
  params.write_member("chatId", chat_id);
  params.write_member("name", image_name(args.path));
  params.write_member("data", base::base64_encode(*bytes));
  auto publishing = publish(tavik, "PublishImage", params.finish(), "image", kImageShown);
  auto shown = co_await std::move(publishing);
  co_return shown;
}

rpc::Task<ToolOutcome> show_visual(Tavik tavik, proto::ShowVisualArgs args) {
  constexpr std::string_view kTool = "show_visual";
  if (!tavik.origin().chat_id) co_return std::unexpected(only_in_chat(kTool));
  const std::string chat_id = *tavik.origin().chat_id;
  if (args.assets.size() > kMaxAssets)
    co_return std::unexpected("a visual takes at most " + std::to_string(kMaxAssets) + " assets");

  std::optional<ChatFolders> folders;
  std::set<std::string> lowered_names;
  std::uint64_t total = 0;
  ObjectWriter assets;
  for (const auto& asset : args.assets) {
    const std::string& name = asset.first;
    const std::string& path = asset.second;
    if (!plain_asset_name(name))
      co_return std::unexpected("asset name '" + proto::unicode::echoed_text(name) +
                                "' must be a plain file name (letters, digits, '.', '-', '_')");
    std::string lowered = name;
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    if (!lowered_names.insert(std::move(lowered)).second)
      co_return std::unexpected("asset names must differ by more than case ('" +
                                proto::unicode::echoed_text(name) + "')");
    if (!folders) {
      auto finding = chat_folders(tavik, chat_id, kTool);
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(found.error().display());
      folders = std::move(*found);
    }
    auto reading = read_file(path, *folders, kMaxAssetBytes);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(asset_failure(name, path, bytes.error()));
    total += bytes->size();
    if (total > kMaxAssetsBytes) co_return std::unexpected(std::string("a visual's assets total at most 10 MB"));
    assets.write_member(name, base::base64_encode(*bytes));
  }

  ObjectWriter params;
  params.write_member("chatId", chat_id);
  params.write_member("title", args.title);
  params.write_member("script", args.script);
  params.write_member("assets", assets.finish());
  auto publishing = publish(tavik, "PublishVisual", params.finish(), "visual", kVisualShown);
  auto shown = co_await std::move(publishing);
  co_return shown;
}

rpc::Task<ToolOutcome> wait_on_background(Tavik tavik, proto::WaitOnBackgroundArgs args) {
  if (!tavik.origin().chat_id) co_return std::unexpected(only_in_chat("wait_on_background"));
  const bool waiting = args.waiting.value_or(true);
  proto::AwaitBackgroundParams params;
  params.chat_id = *tavik.origin().chat_id;
  params.task_ids = std::move(args.task_ids);
  params.waiting = waiting;
  auto asking = tavik.request(proto::kAwaitBackground, params);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error().display());

  // The lists go on as the engine gave them, whatever their form.
  std::optional<json::Value> matched, unmatched;
  if (const json::Node* m = (*reply)->find("matched")) matched = json::Value::copy_of(*m);
  if (const json::Node* u = (*reply)->find("unmatched")) unmatched = json::Value::copy_of(*u);
  const bool any = matched && (*matched)->is_array() && (*matched)->size() > 0;
  ObjectWriter out;
  out.write_member("matched", matched);
  out.write_member("unmatched", unmatched);
  out.write_member("message", any ? (waiting ? kWaitedOn : kNoLongerWaitedOn) : kNothingWaitedOn);
  co_return out.finish();
}

}  // namespace tavik::mcp::media
