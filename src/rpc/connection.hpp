#pragma once
// Internal: the two ends of a connection that do not care about sockets.
// The server's frame loop runs over a pair of text queues, so the in-memory
// client joins it to an RpcClient without a socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "async/notification.hpp"

#include "rpc/caller.hpp"
#include "rpc/method_policy.hpp"
#include "rpc/queue.hpp"
#include "rpc/service.hpp"

namespace tavik::rpc::detail {

struct ClientCore;

// Inside the process, the server's word to its client that a request the
// client cancelled has ended: the work the client gave up on has stopped.
// A caller that counts its calls (an agent's share of tool calls) then
// gives the call back only once its work is over. Over a socket no such
// word is sent, and the client is not told.
class CancelledEnds {
 public:
  // Before the client sends the cancellation of `id`: woken once that
  // request has ended, or when no word will come any more.
  std::shared_ptr<async::WakeNotification> expect(std::uint64_t id);
  // The request under `id` that a cancellation named has ended, or nothing
  // ran under it.
  void ended(std::uint64_t id);
  // The connection is over: every waiter is woken, and later ones at once.
  void close();

 private:
  std::mutex mutex_;  // guards the fields below; never held across a wait
  bool closed_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<async::WakeNotification>> waiting_;
};

// The frame loop of one connection. Every request starts on the loop's own
// strand, with an executor that carries `who`; a stream it returns is
// delivered from a strand of its own over `pool`. `policy` (may be null)
// gives the lanes of ordered requests and the streams that announce
// themselves. At most ServeLimits::in_flight requests run at once; past that
// the loop waits before taking the next request. Returns once `incoming` has
// ended; requests still running are aborted.
asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy,
                                       Receiver<OutMessage> incoming, Sender<OutMessage> outgoing,
                                       asio::any_io_executor pool, Caller who = Caller::person());
// As above, telling `ends` when each request its client cancelled has ended.
asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy,
                                       Receiver<OutMessage> incoming, Sender<OutMessage> outgoing,
                                       asio::any_io_executor pool, Caller who,
                                       std::shared_ptr<CancelledEnds> ends);

// A client over a pair of frame queues; starts its reader on `ex`.
std::shared_ptr<ClientCore> make_client_core(asio::any_io_executor ex, Sender<OutMessage> outgoing,
                                             Receiver<OutMessage> incoming);
// The same, whose cancelled calls wait for the server's word in `ends`.
std::shared_ptr<ClientCore> make_client_core(asio::any_io_executor ex, Sender<OutMessage> outgoing,
                                             Receiver<OutMessage> incoming, std::shared_ptr<CancelledEnds> ends);

}  // namespace tavik::rpc::detail
