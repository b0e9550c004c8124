#pragma once
// Reading and following a chat's transcript over the engine's
// WatchDocMessages stream: a reset frame with the selected messages, then
// delta frames, each possibly with the window's information (total, start,
// the open question). A follow applies the frames to its own copy until the
// transcript has arrived; a view renders what it holds.
//
//   auto view = co_await mcp::window_of(tavik, chat, window);   // host device, else local replica
//   auto follow = co_await mcp::follow(tavik, chat.id, chat.device_id, window);
//   co_await mcp::read_transcript(*follow);                     // one more frame once ready
//   auto now = follow->view();

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doc/transcript_delta.hpp"
#include "mcp/tavik.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

using TranscriptWindow = doc::TranscriptWindow;
using TranscriptWindowInfo = doc::TranscriptWindowInfo;
using PendingInput = proto::PendingInput;

// A transcript read from a chat's host device gets this long before the
// local replica is read instead.
inline constexpr std::chrono::seconds kHostReadLimit{5};
// A transcript that has not arrived after this long is given up.
inline constexpr std::chrono::seconds kTranscriptArrivalLimit{60};

// What a follow shows: the selected entries (oldest first), the open
// question, and where the entries stand in the whole transcript.
struct TranscriptView {
  std::vector<doc::SessionMessageEntry> entries;
  std::optional<PendingInput> pending_input;
  std::uint64_t total = 0;
  std::uint64_t start = 0;
};

// One followed transcript, owned by one caller; dropping it cancels the
// stream.
struct TranscriptFollow {
  std::vector<doc::SessionMessageEntry> entries;
  std::optional<TranscriptWindow> window;
  std::optional<TranscriptWindowInfo> info;
  rpc::RpcSubscription subscription;
  // Set once a reset frame has been applied; never cleared.
  bool ready = false;

  // The engine's selection when the stream carried window information;
  // otherwise the requested window (all entries when none) applied here.
  TranscriptView view() const;
};

// Opens the stream: {"chatId", "targetDeviceId" when given, "window" when
// given}. Nothing is read yet.
rpc::Task<TavikResult<TranscriptFollow>> open_doc_messages(Tavik tavik, std::string chat_id,
                                                           std::optional<TranscriptWindow> window,
                                                           std::optional<std::string> target);

// Applies items until the follow is ready; on a ready follow, exactly one.
// Failures: "WatchDocMessages: stream ended before the transcript arrived",
// "WatchDocMessages: bad window" and "WatchDocMessages: bad frame" (over the
// reader's error), and the desync of a frame that does not fit. An abandoned
// wait loses no item.
rpc::Task<TavikResult<void>> read_transcript(TranscriptFollow& follow);

// "WatchDocMessages: no transcript within 60s"
TavikError no_transcript();

// Opens, reads until ready within 60 seconds, renders and closes.
rpc::Task<TavikResult<TranscriptView>> read_window(Tavik tavik, std::string chat_id, TranscriptWindow window,
                                                   std::optional<std::string> target);

// The reading tools' way in: a chat this device hosts is read here; another
// is read from its host for at most 5 seconds, then from the local replica.
rpc::Task<TavikResult<TranscriptView>> window_of(Tavik tavik, proto::Chat chat, TranscriptWindow window);

// A follow opened toward the given device, always naming it.
rpc::Task<TavikResult<TranscriptFollow>> follow(Tavik tavik, std::string chat_id, std::string host_device_id,
                                                TranscriptWindow window);

}  // namespace tavik::mcp
