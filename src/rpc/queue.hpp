#pragma once
// Forwards to async/channel.hpp, where the queues and reply slots between the
// tasks of a connection now live, under the names the RPC code has used.
// Include "async/channel.hpp" in new code.

#include "async/channel.hpp"
#include "rpc/caller_executor.hpp"  // came with this header before; kept for its includers

namespace tavik::rpc::detail {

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
