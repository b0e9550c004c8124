#pragma once
// Forwards to async/watch.hpp and async/notification.hpp, where the change
// counter, the latest-value channel and the single-permit wake-up now live.
// Include those in new code.

#include "async/notification.hpp"
#include "async/watch.hpp"

namespace tavik::engine {

using async::ChangeNotifier;
using async::WakeNotification;
using async::WatchReceiver;
using async::WatchRef;
using async::WatchSender;

}  // namespace tavik::engine
