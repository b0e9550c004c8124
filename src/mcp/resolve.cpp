#include "mcp/resolve.hpp"

#include "base/co_try.hpp"
#include "base/utf8.hpp"
#include "mcp/snapshots.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp {

namespace {

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view strip_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

template <class T>
std::vector<T> copies(const std::vector<const T*>& found) {
  std::vector<T> out;
  out.reserve(found.size());
  for (const T* item : found) out.push_back(*item);
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

bool named(const std::optional<std::string>& text) {
  return text && !base::trim_white_space(*text).empty();
}

}  // namespace

std::string quoted_text(std::string_view text) {
  return proto::unicode::quoted_text(text);
}

std::string short_id(std::string_view id) {
  // Characters, not bytes: an id is text.
  std::size_t at = 0;
  for (int n = 0; n < 8 && at < id.size(); ++n) {
    ++at;
    while (at < id.size() && (static_cast<unsigned char>(id[at]) & 0xc0) == 0x80) ++at;
  }
  return std::string(id.substr(0, at));
}

std::vector<std::string> chat_labels(const std::vector<proto::Chat>& chats) {
  std::vector<std::string> out;
  for (const auto& chat : chats) out.push_back(short_id(chat.id));
  return out;
}

std::vector<std::string> space_labels(const std::vector<proto::Space>& spaces) {
  std::vector<std::string> out;
  for (const auto& space : spaces)
    out.push_back(space.path + " (id " + space.id + ", device " + space.device_id + ")");
  return out;
}

std::vector<std::string> device_labels(const std::vector<proto::Device>& devices) {
  std::vector<std::string> out;
  for (const auto& device : devices) out.push_back(device.name + " (" + device.id + ")");
  return out;
}

TavikResult<proto::Chat> resolve_chat_in(const std::vector<proto::Chat>& chats, std::string_view query) {
  for (const auto& chat : chats)
    if (chat.id == query) return chat;
  std::vector<const proto::Chat*> by_prefix;
  for (const auto& chat : chats)
    if (chat.id.starts_with(query)) by_prefix.push_back(&chat);
  if (by_prefix.size() == 1) return *by_prefix.front();
  // A title decides even when several ids share the prefix.
  std::vector<const proto::Chat*> by_title;
  for (const auto& chat : chats)
    if (chat.title && equal_folded(base::trim_white_space(*chat.title), query)) by_title.push_back(&chat);
  if (by_title.size() == 1) return *by_title.front();
  if (by_prefix.size() > 1)
    return std::unexpected(TavikError::of(std::to_string(by_prefix.size()) + " chats start with " + quoted_text(query) +
                                          "; be more specific: " + joined(chat_labels(copies(by_prefix)))));
  if (by_title.size() > 1)
    return std::unexpected(TavikError::of(std::to_string(by_title.size()) + " chats are titled " + quoted_text(query) +
                                          "; use an id: " + joined(chat_labels(copies(by_title)))));
  return std::unexpected(
      TavikError::of("no chat matches " + quoted_text(query) + " (id, id prefix, or exact title); try list_chats"));
}

TavikResult<proto::Space> resolve_space_in(const std::vector<proto::Space>& spaces, std::string_view query) {
  if (query.empty()) return std::unexpected(TavikError::of("project is required"));
  for (const auto& space : spaces)
    if (space.id == query) return space;
  const std::string_view folder = strip_separators(query);
  std::vector<const proto::Space*> by_path, by_name, containing;
  for (const auto& space : spaces) {
    const std::string_view path = strip_separators(space.path);
    if (path == folder) by_path.push_back(&space);
    // A query of separators alone names the root folder and nothing else:
    // every name would differ and every path would contain it.
    if (folder.empty()) continue;
    if (equal_folded(space.display_name(), folder)) by_name.push_back(&space);
    if (path.find(folder) != std::string_view::npos) containing.push_back(&space);
  }
  const std::vector<const proto::Space*>* deciding = !by_path.empty()   ? &by_path
                                                     : !by_name.empty() ? &by_name
                                                                        : &containing;
  if (deciding->size() == 1) return *deciding->front();
  if (deciding->size() > 1)
    return std::unexpected(TavikError::of(std::to_string(deciding->size()) + " projects match " + quoted_text(query) +
                                          "; use an id: " + joined(space_labels(copies(*deciding)))));
  return std::unexpected(
      TavikError::of("no project matches " + quoted_text(query) + " (id, path, or name); try list_projects"));
}

std::optional<proto::Session> session_for(const std::vector<proto::Session>& sessions, const proto::Chat& chat) {
  std::vector<const proto::Session*> candidates;
  for (const auto& session : sessions)
    if (session.chat_id == chat.id) candidates.push_back(&session);
  if (candidates.empty()) return std::nullopt;
  for (const proto::Session* session : candidates)
    if (session->device_id == chat.device_id) return *session;
  const proto::Session* latest = candidates.front();
  for (const proto::Session* session : candidates)
    if (!(session->updated_at < latest->updated_at)) latest = session;
  return *latest;
}

TavikError no_pending_question(std::string_view chat_id) {
  return TavikError::of("chat " + short_id(chat_id) + " has no pending question");
}

TavikError too_large(std::string_view name) {
  return TavikError::of(proto::unicode::echoed_text(name) + " is over 10 MB");
}

rpc::Task<TavikResult<proto::Chat>> resolve_chat(Tavik tavik, std::string query) {
  const std::string wanted = trimmed(query);
  if (wanted.empty()) co_return std::unexpected(TavikError::of("chat is required"));
  auto reading = chats(std::move(tavik));
  TAVIK_CO_TRY(list, co_await std::move(reading));
  co_return resolve_chat_in(list, wanted);
}

rpc::Task<TavikResult<std::string>> resolve_device(Tavik tavik, std::optional<std::string> device) {
  if (!named(device)) {
    auto asking = local_device_id(std::move(tavik));
    auto done = co_await std::move(asking);
    co_return done;
  }
  const std::string wanted = trimmed(*device);
  auto reading = devices(std::move(tavik));
  TAVIK_CO_TRY(list, co_await std::move(reading));
  for (const auto& d : list)
    if (d.id == wanted) co_return d.id;
  std::vector<std::string> by_name;
  for (const auto& d : list)
    if (equal_folded(d.name, wanted)) by_name.push_back(d.id);
  if (by_name.size() == 1) co_return by_name.front();
  if (by_name.size() > 1)
    co_return std::unexpected(TavikError::of(std::to_string(by_name.size()) + " devices are named " +
                                             quoted_text(wanted) + "; use an id: " + joined(by_name)));
  co_return std::unexpected(
      TavikError::of("no device matches " + quoted_text(wanted) + "; known: " + joined(device_labels(list))));
}

rpc::Task<TavikResult<ResolvedSpace>> resolve_space(Tavik tavik, std::optional<std::string> project,
                                                    std::optional<std::string> device) {
  std::optional<std::string> named_device;
  if (named(device)) {
    auto resolving = resolve_device(tavik, device);
    TAVIK_CO_TRY(id, co_await std::move(resolving));
    named_device = std::move(id);
  }
  if (!project) {
    if (named_device) co_return ResolvedSpace{std::nullopt, std::move(*named_device)};
    auto asking = local_device_id(std::move(tavik));
    TAVIK_CO_TRY(local, co_await std::move(asking));
    co_return ResolvedSpace{std::nullopt, std::move(local)};
  }
  const std::string wanted = trimmed(*project);
  auto reading = spaces(std::move(tavik));
  TAVIK_CO_TRY(list, co_await std::move(reading));
  std::vector<proto::Space> candidates;
  if (named_device) {
    for (const auto& space : list) {
      if (space.id != wanted) continue;
      if (space.device_id != *named_device)
        co_return std::unexpected(TavikError::of("project " + space.id + " belongs to device " + space.device_id +
                                                 ", not device " + *named_device));
      break;
    }
    for (const auto& space : list)
      if (space.device_id == *named_device) candidates.push_back(space);
  } else {
    candidates = std::move(list);
  }
  TAVIK_CO_TRY(space, resolve_space_in(candidates, wanted));
  std::string target = space.device_id;
  co_return ResolvedSpace{std::move(space), std::move(target)};
}

}  // namespace tavik::mcp
