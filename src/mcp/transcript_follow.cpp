/*
 * Keeps a local copy of a chat's transcript, fed by a WatchDocMessages subscription.
 * open_doc_messages starts with an empty copy, read_transcript applies incoming items to it, and
 * view takes out the chosen window. read_window runs these three steps once under a time limit,
 * and window_of decides whether to read locally or to ask the chat's own device first and fall
 * back to the local replica. follow just opens the stream and leaves the reading to its caller.
 */
#include "mcp/transcript_follow.hpp"

#include <memory>
#include <span>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "json/json.hpp"
#include "mcp/follow_records.hpp"
#include "mcp/snapshots.hpp"

namespace tavik::mcp {

namespace {

constexpr std::string_view kTarget = "tavik_mcp::tavik";

// An absent target or window leaves its key out of the request altogether, rather than sending
// null.
json::Value doc_messages_params(const std::string& chat_id, const std::optional<TranscriptWindow>& window,
                                const std::optional<std::string>& target) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("chatId");
  w.string(chat_id);
  if (target) {
    w.key("targetDeviceId");
    w.string(*target);
  }
  if (window) {
    w.key("window");
    w.value(*serialize_window(*window));
  }
  w.end_object();
  return json::parse_own(text);
}

// Keeps a reference to the subscription, which must therefore outlive the task.
rpc::Task<std::optional<json::Value>> next_item(rpc::RpcSubscription& subscription) {
  auto waiting = subscription.next();
  auto item = co_await std::move(waiting);
  co_return item;
}

rpc::Task<TavikResult<void>> read_ready(TranscriptFollow& follow) {
  auto reading = read_transcript(follow);
  auto done = co_await std::move(reading);
  co_return done;
}

}  // namespace

TranscriptView TranscriptFollow::view() const {
  TranscriptView out;
  // When the stream sent window data, the entries held are already the chosen slice, so selecting
  // again would apply the offset twice; total and start come from that data. Otherwise the window
  // is cut from the held entries below.
  if (info) {
    out.entries = entries;
    out.pending_input = info->pending_input;
    out.total = info->total;
    out.start = info->start;
    return out;
  }
  // With no window set, a limit equal to the number of entries and an offset of 0 select
  // everything held.
  const TranscriptWindow chosen = window ? *window : TranscriptWindow{entries.size(), 0, std::nullopt};
  // Views of the entries held, owning nothing: select_window reads them in
  // place and only the slice is copied.
  std::vector<doc::SharedEntry> shared;
  shared.reserve(entries.size());
  for (const auto& entry : entries) shared.emplace_back(std::shared_ptr<const void>(), &entry);
  doc::SelectedWindow selected = doc::select_window(chosen, std::span<const doc::SharedEntry>(shared));
  // The selected pointers refer to this object's own entries, so they are copied out before the
  // view is returned; later updates to the follow do not touch it.
  for (const auto& entry : selected.entries) out.entries.push_back(*entry);
  out.pending_input = std::move(selected.info.pending_input);
  out.total = selected.info.total;
  out.start = selected.info.start;
  return out;
}

rpc::Task<TavikResult<TranscriptFollow>> open_doc_messages(Tavik tavik, std::string chat_id,
                                                           std::optional<TranscriptWindow> window,
                                                           std::optional<std::string> target) {
  // Built first, because `window` is moved into the follow afterwards.
  json::Value params = doc_messages_params(chat_id, window, target);
  auto opening = tavik.subscribe("WatchDocMessages", std::move(params));
  TAVIK_CO_TRY(opened, co_await std::move(opening));
  co_return TranscriptFollow{{}, std::move(window), std::nullopt, std::move(opened), false};
}

// Before the first reset item, one call goes on through as many items as it takes; once the follow
// is ready, each call applies one item and returns. Callers that follow a chat therefore call it
// again for every update. The follow is held by reference and must outlive the task.
rpc::Task<TavikResult<void>> read_transcript(TranscriptFollow& follow) {
  for (;;) {
    // Only this wait may be abandoned; an item once taken is applied whole.
    auto waiting = next_item(follow.subscription);
    std::optional<json::Value> item = co_await std::move(waiting);
    if (!item)
      co_return std::unexpected(TavikError::of("WatchDocMessages: stream ended before the transcript arrived"));
    auto read = read_follow_item(**item);
    if (!read) co_return std::unexpected(TavikError::wrapping(read.error().display(), read.error().cause.display()));
    // Replaced only when the item carries window data; otherwise the earlier data stays in force.
    if (read->window) follow.info = std::move(*read->window);
    auto applied = doc::apply_transcript_frame(follow.entries, std::move(read->frame));
    if (!applied) co_return std::unexpected(TavikError::of(applied.error().display()));
    const bool reset = read->reset;
    // Nothing here clears the flag again, so a later reset is applied like any other update.
    if (reset) follow.ready = true;
    if (follow.ready) co_return TavikResult<void>();
  }
}

TavikError no_transcript() {
  return TavikError::of("WatchDocMessages: no transcript within " + std::to_string(kTranscriptArrivalLimit.count()) +
                        "s");
}

rpc::Task<TavikResult<TranscriptView>> read_window(Tavik tavik, std::string chat_id, TranscriptWindow window,
                                                   std::optional<std::string> target) {
  auto opening = open_doc_messages(std::move(tavik), std::move(chat_id), std::move(window), std::move(target));
  TAVIK_CO_TRY(opened, co_await std::move(opening));
  // Given a name in this frame because the reading task refers to it and the view is taken from it
  // afterwards.
  TranscriptFollow follow = std::move(opened);
  auto reading = read_ready(follow);
  auto waiting = async::within(std::move(reading), kTranscriptArrivalLimit);
  // Two layers: an empty optional means that the time ran out, an error inside it that the read
  // itself failed. The limit covers the wait for the transcript, not the opening of the
  // subscription above.
  std::optional<TavikResult<void>> read = co_await std::move(waiting);
  if (!read) co_return std::unexpected(no_transcript());
  if (!*read) co_return std::unexpected(std::move(read->error()));
  co_return follow.view();
}

rpc::Task<TavikResult<TranscriptView>> window_of(Tavik tavik, proto::Chat chat, TranscriptWindow window) {
  auto asking = local_device_id(tavik);
  // A chat that lives on this device is read without a target, and a failure there is final, as
  // there is no second source to try.
  auto local = co_await std::move(asking);
  // A device id that cannot be read counts as another device's.
  if (local && *local == chat.device_id) {
    auto reading = read_window(std::move(tavik), chat.id, std::move(window), std::nullopt);
    auto here = co_await std::move(reading);
    co_return here;
  }
  // Passes copies of the client and the window, since the fallback below needs both again. This
  // limit spans the whole host read, opening included.
  auto from_host = read_window(tavik, chat.id, window, chat.device_id);
  auto waiting = async::within(std::move(from_host), kHostReadLimit);
  std::optional<TavikResult<TranscriptView>> hosted = co_await std::move(waiting);
  // Timeout and failure both lead to the local replica, so an error from the host is logged but
  // not returned; the caller sees the outcome of the local read.
  if (hosted && *hosted) co_return std::move(**hosted);
  if (hosted)
    TAVIK_LOG_DEBUG(kTarget, "host transcript unavailable; reading the local replica", {"chat", chat.id},
                    {"error", (*hosted).error().display()});
  else
    TAVIK_LOG_DEBUG(kTarget, "host transcript slow; reading the local replica", {"chat", chat.id});
  auto reading = read_window(std::move(tavik), chat.id, std::move(window), std::nullopt);
  auto replica = co_await std::move(reading);
  co_return replica;
}

// Returns before any entry has arrived: the caller must run read_transcript until it succeeds
// before the view holds a transcript. Unlike window_of, it names the host device in each case and
// sets no time limit or fallback.
rpc::Task<TavikResult<TranscriptFollow>> follow(Tavik tavik, std::string chat_id, std::string host_device_id,
                                                TranscriptWindow window) {
  auto opening = open_doc_messages(std::move(tavik), std::move(chat_id), std::move(window),
                                   std::move(host_device_id));
  auto opened = co_await std::move(opening);
  co_return opened;
}

}  // namespace tavik::mcp
