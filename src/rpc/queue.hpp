#pragma once
// Forwards to async/channel.hpp, where the queues and reply slots between the
// tasks of a connection now live, under the names the RPC code has used.
// Include "async/channel.hpp" in new code.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/channel.hpp"
#include "async/notification.hpp"
#include "rpc/caller_executor.hpp"  // came with this header before; kept for its includers
#include "rpc/service.hpp"

namespace tavik::rpc::detail {

// Tells whoever waits on it that a message has left its connection's queue:
// written to the socket, handed to the client inside the process, or
// dropped with the connection. It goes where the message goes, and tells
// when the message is gone.
class Departure {
 public:
  Departure() = default;
  explicit Departure(std::shared_ptr<async::WakeNotification> told) : told_(std::move(told)) {}
  Departure(Departure&&) noexcept = default;
  Departure& operator=(Departure&& other) noexcept {
    if (this != &other) {
      tell();
      told_ = std::move(other.told_);
    }
    return *this;
  }
  Departure(const Departure&) = delete;
  Departure& operator=(const Departure&) = delete;
  ~Departure() { tell(); }

 private:
  void tell() {
    if (auto told = std::exchange(told_, nullptr)) told->signal();
  }
  std::shared_ptr<async::WakeNotification> told_;
};

// One message for the other side of a connection: a whole text; or a
// stream item, whose frame (`{"id":N,"item":` before it, `}` after) goes out
// around the item's text (its own, or one shared with other connections) so
// the text is never copied into it; or an item in pages, written inside that
// frame one page at a time.
class OutMessage {
 public:
  OutMessage() = default;
  OutMessage(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is a message

  static OutMessage item(std::uint64_t id, std::string text) {
    OutMessage m(std::move(text));
    m.set_head(id);
    return m;
  }
  static OutMessage item(std::uint64_t id, SharedText text) {
    OutMessage m;
    m.set_head(id);
    m.shared_ = std::move(text);
    return m;
  }
  static OutMessage item(std::uint64_t id, std::unique_ptr<ItemPages> pages) {
    OutMessage m;
    m.set_head(id);
    m.pages_ = std::move(pages);
    return m;
  }

  // `told` is signalled once this message is gone.
  void tell_when_gone(std::shared_ptr<async::WakeNotification> told) { departure_ = Departure(std::move(told)); }

  // Whether `text` is the whole message.
  bool whole() const { return head_size_ == 0; }
  bool paged() const { return pages_ != nullptr; }
  std::string_view head() const { return {head_.data(), head_size_}; }
  static constexpr std::string_view tail() { return "}"; }
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  // A stream item's text, its own or the shared one.
  std::string_view item_text() const { return shared_ ? std::string_view(*shared_) : std::string_view(text_); }
  ItemPages& pages() { return *pages_; }

  // What it counts for in the connection's queue of replies. The length of
  // an item in pages is not known before it is written; it counts for a
  // page, which is what its writing holds at a time.
  std::size_t bytes() const {
    return item_text().size() + (whole() ? 0 : head_size_ + tail().size()) + (pages_ ? kItemPage : 0);
  }

  // The message as one text, its pages written out; the pages' failure
  // when they fail. For the connections inside the process, which hand
  // texts over whole (their items come whole; pages are written out all
  // the same, should one come).
  std::expected<std::string, std::string> take_text() && {
    if (whole()) return std::move(text_);
    std::string out;
    out.reserve(head_size_ + item_text().size() + tail().size());
    out.append(head());
    if (pages_) {
      for (;;) {
        auto more = pages_->next_page(out);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
      }
    } else {
      out.append(item_text());
    }
    out.append(tail());
    return out;
  }

 private:
  void set_head(std::uint64_t id) {
    constexpr std::string_view kId = R"({"id":)";
    constexpr std::string_view kItem = R"(,"item":)";
    char* at = std::copy(kId.begin(), kId.end(), head_.data());
    at = std::to_chars(at, head_.data() + head_.size(), id).ptr;
    at = std::copy(kItem.begin(), kItem.end(), at);
    head_size_ = static_cast<std::uint8_t>(at - head_.data());
  }

  Departure departure_;  // first: it tells once the rest is freed
  std::string text_;
  SharedText shared_;
  std::unique_ptr<ItemPages> pages_;
  std::array<char, 40> head_{};  // `{"id":` 20 digits `,"item":` at most
  std::uint8_t head_size_ = 0;
};

namespace asio = boost::asio;
using boost::system::error_code;

using async::make_slot;
using async::Receiver;
using async::Sender;
using async::SlotReceiver;
using async::SlotSender;
using async::SlotState;
using async::TrySend;
template <class T>
using QueueState = async::ChannelState<T>;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity,
                                             std::size_t byte_capacity = async::kUnbounded) {
  return async::make_channel<T>(capacity, byte_capacity);
}

// How many frames or stream items a connection's queues hold.
inline constexpr std::size_t kQueueCapacity = 256;

}  // namespace tavik::rpc::detail

template <>
inline std::size_t tavik::async::channel_bytes<tavik::rpc::detail::OutMessage>(
    const tavik::rpc::detail::OutMessage& message) {
  return message.bytes();
}
