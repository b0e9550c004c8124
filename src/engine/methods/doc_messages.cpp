// A chat's transcript as a live stream of frames.
//
// A stream opens in one of four ways, chosen by its params: a window of the
// transcript (`window`), what a watcher lacks of the list it says it holds
// (`known`), the newest entries first and then the whole transcript
// (`openingTail`), or the whole transcript at once. After the opening every
// frame is a delta against the list the previous frame left. The person's
// streams mark the chat as viewed while they live; streams of the whole
// transcript also keep the chat's checkout diff current.
//
// Openings that read the store (the known, tail and window openings) open
// the document on the blocking pool. A stream holds the channel's read lock
// only while it takes the snapshot's two shared references; deltas and JSON
// are worked out after.

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/watch.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/doc_stream.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "proto/chat_params.hpp"
#include "rpc/caller.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using Snapshots = async::WatchReceiver<TranscriptSnapshot>;

constexpr std::string_view kTarget = "tavik_engine::rpc";

// How many of the newest entries a tail opening sends first.
constexpr std::size_t kOpeningTail = 128;

// Our own writer's text always parses; none only if it somehow does not,
// which ends the stream like any failed conversion.
std::optional<json::Value> parsed(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{UINT32_MAX});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A frame's text as the stream sends it: our writer's compact JSON, which
// parses back to the value it was written from, so it goes out as it is.
// Text that would not parse (a string that is no UTF-8) ends the stream, as
// it does when read as a value.
std::optional<std::string> checked(std::string text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A frame as the server sends it: a long reset in pages, written from its
// entries as the socket takes them; any other frame as its checked text.
std::optional<rpc::StreamItem> sent_item(DocFrame frame) {
  if (paged(frame)) return rpc::StreamItem(frame_pages(std::move(frame)));
  std::optional<std::string> text = checked(frame_text(frame));
  if (!text) return std::nullopt;
  return rpc::StreamItem(std::move(*text));
}

// The next item as a value, read from the stream's text.
rpc::Task<std::optional<json::Value>> parsed_item(rpc::ItemStream& stream) {
  std::optional<std::string> text = co_await stream.next_text();
  if (!text) co_return std::nullopt;
  co_return parsed(*text);
}

// Runs `job` on the blocking pool. A job that ends by throwing leaves its
// result default-made and its failure's text in `failure`. Jobs capture by
// reference: the awaiting task outlives them.
template <class F>
rpc::Task<std::invoke_result_t<F&>> on_pool(F job, std::optional<std::string>& failure) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr thrown;
  R out{};
  try {
    out = co_await blocking(std::move(job));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) failure = base::exception_text(thrown);
  co_return out;
}

// Takes the snapshot's two shared references under the read lock.
std::pair<SharedEntries, SharedBaseline> read_and_mark(Snapshots& snapshots) {
  auto snapshot = snapshots.borrow_and_update();
  return {snapshot->entries, snapshot->baseline};
}

// --- streams -----------------------------------------------------------------------

// A stream of transcript frames, in each of the forms a stream gives them.
class FrameStream : public rpc::ItemStream {
 public:
  rpc::Task<std::optional<json::Value>> next() override { return parsed_item(*this); }

  rpc::Task<std::optional<std::string>> next_text() override {
    std::optional<DocFrame> frame = co_await next_frame();
    if (!frame) co_return std::nullopt;
    co_return checked(frame_text(*frame));
  }

  rpc::Task<std::optional<rpc::StreamItem>> next_item() override {
    std::optional<DocFrame> frame = co_await next_frame();
    if (!frame) co_return std::nullopt;
    co_return sent_item(std::move(*frame));
  }

 protected:
  // The next frame; none once the transcript's channel has ended.
  virtual rpc::Task<std::optional<DocFrame>> next_frame() = 0;
};

// The transcript as it changes: a reset first unless it follows an opening,
// then deltas.
class LiveStream final : public FrameStream {
 public:
  LiveStream(Snapshots snapshots, std::shared_ptr<doc::SessionDoc> document, bool part_patches,
             std::optional<LiveOpening> opening)
      : snapshots_(std::move(snapshots)), document_(std::move(document)), frames_(part_patches, std::move(opening)) {}

 private:
  rpc::Task<std::optional<DocFrame>> next_frame() override {
    for (;;) {
      if (frames_.primed() && !co_await snapshots_.changed()) co_return std::nullopt;
      auto [entries, baseline] = read_and_mark(snapshots_);
      auto frame = frames_.pass(std::move(entries), std::move(baseline), document_->context_usage());
      if (frame) co_return frame;
    }
  }

  Snapshots snapshots_;
  std::shared_ptr<doc::SessionDoc> document_;
  LiveFrames frames_;
};

// A window of the transcript, each frame relative to the previous window.
class WindowStream final : public FrameStream {
 public:
  WindowStream(doc::TranscriptWindow window, Snapshots snapshots, std::shared_ptr<doc::SessionDoc> document)
      : snapshots_(std::move(snapshots)), document_(std::move(document)), frames_(std::move(window)) {}

 private:
  rpc::Task<std::optional<DocFrame>> next_frame() override {
    for (;;) {
      if (frames_.primed() && !co_await snapshots_.changed()) co_return std::nullopt;
      auto [entries, baseline] = read_and_mark(snapshots_);
      static const doc::TranscriptEntries kNone;
      auto frame = frames_.pass(entries ? *entries : kNone, document_->context_usage());
      if (frame) co_return frame;
    }
  }

  Snapshots snapshots_;
  std::shared_ptr<doc::SessionDoc> document_;
  WindowFrames frames_;
};

// The opening frame, then every item of the live stream. An opening that is
// a long reset is kept as its frame, and written (in pages, for the server)
// only when it is sent.
class OpeningThenLive final : public rpc::ItemStream {
 public:
  using First = std::variant<std::string, DocFrame>;  // the frame's text, checked; or the frame

  OpeningThenLive(First first, std::unique_ptr<rpc::ItemStream> live)
      : first_(std::move(first)), live_(std::move(live)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    if (first_) {
      std::optional<std::string> first = first_text();
      co_return first ? parsed(*first) : std::nullopt;
    }
    std::optional<json::Value> item = co_await live_->next();
    co_return item;
  }

  rpc::Task<std::optional<std::string>> next_text() override {
    if (first_) co_return first_text();
    std::optional<std::string> item = co_await live_->next_text();
    co_return item;
  }

  rpc::Task<std::optional<rpc::StreamItem>> next_item() override {
    if (first_) {
      First first = take_first();
      if (auto* frame = std::get_if<DocFrame>(&first)) co_return sent_item(std::move(*frame));
      co_return rpc::StreamItem(std::move(std::get<std::string>(first)));
    }
    std::optional<rpc::StreamItem> item = co_await live_->next_item();
    co_return item;
  }

 private:
  // Takes the opening frame's text; none when it is not valid UTF-8.
  std::optional<std::string> first_text() {
    First first = take_first();
    if (auto* frame = std::get_if<DocFrame>(&first)) return checked(frame_text(*frame));
    return std::move(std::get<std::string>(first));
  }

  First take_first() {
    First first = std::move(*first_);
    first_.reset();
    return first;
  }

  std::optional<First> first_;
  std::unique_ptr<rpc::ItemStream> live_;
};

// The rest of a tail opening: the transcript is subscribed to only once the
// transport asks for the item after the tail, then followed from a reset
// with the whole transcript.
class TailRestStream final : public rpc::ItemStream {
 public:
  TailRestStream(std::shared_ptr<ChatDocHandle> handle, bool part_patches)
      : handle_(std::move(handle)), part_patches_(part_patches) {}

  rpc::Task<std::optional<json::Value>> next() override {
    const bool subscribed = co_await subscribe();
    if (!subscribed) co_return std::nullopt;
    std::optional<json::Value> item = co_await live_->next();
    co_return item;
  }

  rpc::Task<std::optional<std::string>> next_text() override {
    const bool subscribed = co_await subscribe();
    if (!subscribed) co_return std::nullopt;
    std::optional<std::string> item = co_await live_->next_text();
    co_return item;
  }

  rpc::Task<std::optional<rpc::StreamItem>> next_item() override {
    const bool subscribed = co_await subscribe();
    if (!subscribed) co_return std::nullopt;
    std::optional<rpc::StreamItem> item = co_await live_->next_item();
    co_return item;
  }

 private:
  std::shared_ptr<ChatDocHandle> handle_;
  bool part_patches_;
  std::unique_ptr<LiveStream> live_;

  // Subscribes on the first call; false once the subscription failed.
  rpc::Task<bool> subscribe() {
    if (live_) co_return true;
    if (!handle_) co_return false;  // the subscription failed before
    std::optional<std::string> failure;
    auto watch = [this]() -> std::optional<Snapshots> { return handle_->watch_messages(); };
    auto snapshots = co_await on_pool(std::move(watch), failure);
    if (failure || !snapshots) {
      TAVIK_LOG_WARN(kTarget, "transcript opening failed",
                     {"error", failure.value_or("no transcript channel")});
      handle_.reset();
      co_return false;
    }
    live_ = std::make_unique<LiveStream>(std::move(*snapshots), handle_->doc(), part_patches_, std::nullopt);
    co_return true;
  }
};

// Once a stream is gone its document may be idle: the open documents'
// budget is checked then, on the blocking pool, so a large document nobody
// watches is closed without waiting for another chat to open.
class BudgetCheckOnRelease {
 public:
  explicit BudgetCheckOnRelease(std::shared_ptr<ChatDocs> host) : host_(std::move(host)) {}
  BudgetCheckOnRelease(const BudgetCheckOnRelease&) = delete;
  BudgetCheckOnRelease& operator=(const BudgetCheckOnRelease&) = delete;
  ~BudgetCheckOnRelease() {
    auto check = [host = std::move(host_)] { (void)host->evict_over_budget(); };
    if (Runtime* rt = Runtime::current())
      boost::asio::post(rt->blocking_executor(), std::move(check));
    else
      check();
  }

 private:
  std::shared_ptr<ChatDocs> host_;
};

// Keeps the viewer mark and the chat's diff interest while the inner stream
// lives; dropping it drops the stream first, then the interest, then the
// mark, and then checks the documents' budget.
class GuardedDocStream final : public rpc::ItemStream {
 public:
  GuardedDocStream(std::shared_ptr<ChatDocs> host, std::optional<Viewer> viewer,
                   std::optional<CheckoutDiffSync::ChatInterest> interest, std::unique_ptr<rpc::ItemStream> inner)
      : budget_check_(std::move(host)),
        viewer_(std::move(viewer)),
        interest_(std::move(interest)),
        inner_(std::move(inner)) {}

  rpc::Task<std::optional<json::Value>> next() override { return inner_->next(); }
  rpc::Task<std::optional<std::string>> next_text() override { return inner_->next_text(); }
  rpc::Task<std::optional<rpc::StreamItem>> next_item() override { return inner_->next_item(); }

 private:
  // Declared in the reverse order of their release.
  BudgetCheckOnRelease budget_check_;
  std::optional<Viewer> viewer_;
  std::optional<CheckoutDiffSync::ChatInterest> interest_;
  std::unique_ptr<rpc::ItemStream> inner_;
};

// --- openings ---------------------------------------------------------------------

// What an opening on the blocking pool hands back to the request's task;
// `error` set: the request fails with it.
struct Opened {
  std::optional<std::string> error;
  std::shared_ptr<ChatDocHandle> handle;
  std::optional<Snapshots> snapshots;
  std::string first;  // the opening frame's JSON text
  std::optional<DocFrame> first_frame;  // instead, when the opening is a long reset
  SharedEntries entries;
  SharedBaseline baseline;
  doc::TranscriptBaseline subscriber;
};

// The failure of an opening's blocking job, or the error it reported.
std::optional<RpcError> opening_failure(const std::optional<std::string>& thrown, const Opened& opened) {
  if (thrown) return RpcError::failed(*thrown);
  if (opened.error) return RpcError::failed(*opened.error);
  return std::nullopt;
}

Reply<rpc::RpcReply> window_opening(std::shared_ptr<ChatDocs> host, std::string chat_id, doc::TranscriptWindow window,
                     std::optional<Viewer> viewer) {
  std::optional<std::string> thrown;
  Opened opened = co_await on_pool(
      [&] {
        Opened out;
        auto handle = host->open_local(chat_id);
        if (!handle) {
          out.error = handle.error().display();
          return out;
        }
        out.snapshots.emplace((*handle)->watch_messages());
        out.handle = std::move(*handle);
        return out;
      },
      thrown);
  if (auto failure = opening_failure(thrown, opened)) co_return std::unexpected(std::move(*failure));
  co_return rpc::RpcReply::stream(std::make_unique<GuardedDocStream>(
      std::move(host), std::move(viewer), std::nullopt,
      std::make_unique<WindowStream>(std::move(window), std::move(*opened.snapshots), opened.handle->doc())));
}

// The first frame says what the watcher lacks; the live stream then goes on
// from the transcript that frame was computed from.
rpc::Task<rpc::RpcResult<std::unique_ptr<rpc::ItemStream>>> known_opening_stream(
    std::shared_ptr<ChatDocs> host, std::string chat_id, std::vector<doc::BaselineEntry> known, bool part_patches) {
  std::optional<std::string> thrown;
  Opened opened = co_await on_pool(
      [&] {
        Opened out;
        auto handle = host->open_local(chat_id);
        if (!handle) {
          out.error = handle.error().display();
          return out;
        }
        out.snapshots.emplace((*handle)->watch_messages());
        (*handle)->publish_messages();
        std::tie(out.entries, out.baseline) = read_and_mark(*out.snapshots);
        if (!out.entries) out.entries = std::make_shared<const doc::TranscriptEntries>();
        KnownOpening opening = known_opening(known, out.entries, (*handle)->doc()->context_usage());
        if (paged(opening.frame))
          out.first_frame = std::move(opening.frame);
        else
          out.first = frame_text(opening.frame);
        out.subscriber = std::move(opening.subscriber);
        out.handle = std::move(*handle);
        return out;
      },
      thrown);
  if (auto failure = opening_failure(thrown, opened)) co_return std::unexpected(std::move(*failure));
  std::optional<OpeningThenLive::First> first;
  if (opened.first_frame)
    first.emplace(std::move(*opened.first_frame));
  else if (auto text = checked(std::move(opened.first)))
    first.emplace(std::move(*text));
  else
    co_return std::unexpected(RpcError::failed("the opening frame is not valid UTF-8"));
  std::shared_ptr<doc::SessionDoc> document = opened.handle->doc();
  LiveOpening state{std::move(opened.entries), std::move(opened.baseline), std::move(opened.subscriber),
                    document->context_usage()};
  co_return std::make_unique<OpeningThenLive>(
      std::move(*first),
      std::make_unique<LiveStream>(std::move(*opened.snapshots), std::move(document), part_patches, std::move(state)));
}

// The newest entries first, so a long transcript shows at once; the whole
// transcript follows as the second frame.
rpc::Task<rpc::RpcResult<std::unique_ptr<rpc::ItemStream>>> tail_opening_stream(std::shared_ptr<ChatDocs> host,
                                                                                 std::string chat_id,
                                                                                 bool part_patches) {
  std::optional<std::string> thrown;
  Opened opened = co_await on_pool(
      [&] {
        Opened out;
        auto handle = host->open_local(chat_id);
        if (!handle) {
          out.error = handle.error().display();
          return out;
        }
        const auto& document = (*handle)->doc();
        out.first = frame_text(tail_opening(document->read_opening_tail(kOpeningTail), document->context_usage()));
        out.handle = std::move(*handle);
        return out;
      },
      thrown);
  if (auto failure = opening_failure(thrown, opened)) co_return std::unexpected(std::move(*failure));
  std::optional<std::string> first = checked(std::move(opened.first));
  if (!first) co_return std::unexpected(RpcError::failed("the opening frame is not valid UTF-8"));
  co_return std::make_unique<OpeningThenLive>(std::move(*first),
                                              std::make_unique<TailRestStream>(std::move(opened.handle), part_patches));
}

Reply<rpc::RpcReply> watch_doc_messages(MethodCall call, json::Value params) {
  auto options = read_doc_messages_options(*params);
  if (!options) co_return std::unexpected(RpcError::bad_params(std::move(options.error())));
  auto chat = proto::read_params<proto::ChatParams>(params);
  if (!chat) co_return std::unexpected(RpcError::bad_params(chat.error().display()));
  const Services& services = *call.services;
  std::string chat_id = std::move(chat->chat_id);
  if (auto known = services.doc_host->known_chat(chat_id); !known)
    co_return std::unexpected(RpcError::failed(known.error().display()));

  // Only the person's streams count as looking at the chat.
  std::optional<Viewer> viewer;
  if (rpc::caller().is_person()) viewer.emplace(services.sessions->retain_viewer(chat_id));

  if (options->window)
    co_return co_await window_opening(services.chat_docs, std::move(chat_id), std::move(*options->window),
                                      std::move(viewer));

  std::optional<CheckoutDiffSync::ChatInterest> interest(services.diff_sync->retain_chat(chat_id));
  std::unique_ptr<rpc::ItemStream> stream;
  if (options->known) {
    TAVIK_CO_TRY(opened, co_await known_opening_stream(services.chat_docs, std::move(chat_id),
                                                       std::move(*options->known), options->part_patches));
    stream = std::move(opened);
  } else if (options->opening_tail) {
    TAVIK_CO_TRY(opened,
                 co_await tail_opening_stream(services.chat_docs, std::move(chat_id), options->part_patches));
    stream = std::move(opened);
  } else {
    auto handle = services.chat_docs->open_local(chat_id);
    if (!handle) co_return std::unexpected(RpcError::failed(handle.error().display()));
    stream = std::make_unique<LiveStream>((*handle)->watch_messages(), (*handle)->doc(), options->part_patches,
                                          std::nullopt);
  }
  co_return rpc::RpcReply::stream(
      std::make_unique<GuardedDocStream>(services.chat_docs, std::move(viewer), std::move(interest),
                                         std::move(stream)));
}

// An agent follows only a chat the engine knows: the chat of `chatId`, or
// the first element of the array form. What names none the reader refuses.
rpc::Task<rpc::RpcResult<void>> screen_watch(AgentGate& gate, json::Value& params) {
  const json::Node* chat = nullptr;
  if (params->is_array())
    chat = params->items().empty() ? nullptr : &params->items().front();
  else
    chat = params->find("chatId");
  if (chat && chat->is_string())
    if (auto refused = gate.unknown_chat(chat->as_string())) co_return std::unexpected(std::move(*refused));
  co_return rpc::RpcResult<void>{};
}

}  // namespace

void add_doc_message_methods(MethodTable& table) {
  table.add({"WatchDocMessages", {.agents = true}, handler<json::Value>(watch_doc_messages),
             screen<json::Value>(screen_watch)});
}

}  // namespace tavik::engine
