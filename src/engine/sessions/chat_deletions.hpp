#pragma once
// A chat that leaves the engine's chat list (deleted here or on another
// device) must not keep an agent running. One follower per engine watches
// the workspace's chat list and, for every chat that left it and still has
// a run, starts a task of its own that stops the run and waits for it to go
// idle; it never waits for those tasks itself. The chat's run journal and
// its session row go with it, once no run can write to them any more.
//
//   follow_chat_deletions(std::weak_ptr(sessions), workspace->watch_chats(), executor,
//                         chats_read_since(workspace));
//
// With the host's reader a change looks only at the chats it wrote, so a
// chat's message costs the same however many chats there are. The follower
// holds the engine weakly and ends once the engine is gone or the chat
// list's sender is.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "engine/workspace/chat_changes.hpp"
#include "proto/entities.hpp"

namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {

namespace chat_deletions {

// Every chat of the list, to tell the ones that leave it.
ChatKeys<std::monostate> every_chat();
// Logs that the deleted chat's run is being ended.
void log_ending(std::string_view chat_id);
// Removes the deleted chat's journal (nothing without a journal).
void forget_journal(store::RunJournal* journal, std::string_view chat_id);

// Drops what the engine keeps of the deleted chat: its journal and its
// session row.
template <class Engine>
void forget(Engine& engine, std::string_view chat_id) {
  forget_journal(engine.journal().get(), chat_id);
  engine.forget_chat(chat_id);
}

template <class Engine>
boost::asio::awaitable<void> stop_deleted(std::shared_ptr<Engine> engine, std::string chat_id) {
  (void)co_await engine->stop_and_wait_idle(chat_id);
  forget(*engine, chat_id);
  co_return;
}

template <class Engine>
boost::asio::awaitable<void> follow(std::weak_ptr<Engine> engine, async::WatchReceiver<ChatList> chats,
                                    ChatListRead read, ChatKeys<std::monostate> known,
                                    boost::asio::any_io_executor ex) {
  for (;;) {
    const bool changed = co_await chats.changed();
    if (!changed) co_return;
    // Held for this round only: the follower must not keep the engine.
    auto strong = engine.lock();
    if (!strong) co_return;
    std::vector<std::string> gone;
    read(chats, [&](const ChatList& list, const ChangedRows* changed_ids) {
      gone = known.update(list, changed_ids).left;
    });
    for (const auto& chat_id : gone) {
      if (!strong->has_run(chat_id)) {
        forget(*strong, chat_id);
        continue;
      }
      log_ending(chat_id);
      boost::asio::co_spawn(ex, stop_deleted(strong, chat_id), boost::asio::detached);
    }
  }
}

}  // namespace chat_deletions

// Starts the follower on `ex`. The list `chats` holds now counts as the
// previous one. `read` reads the list (with the chats that changed, when
// the host can tell). `Engine` answers `has_run(chat_id)` and `journal()` (a
// shared pointer, maybe null), awaits `stop_and_wait_idle(chat_id)` and
// drops the chat's session row with `forget_chat(chat_id)`.
template <class Engine>
void follow_chat_deletions(std::weak_ptr<Engine> engine, async::WatchReceiver<ChatList> chats,
                           boost::asio::any_io_executor ex, ChatListRead read = plain_chats_read()) {
  auto known = chat_deletions::every_chat();
  read(chats, [&](const ChatList& list, const ChangedRows* changed) { (void)known.update(list, changed); });
  boost::asio::co_spawn(
      ex, chat_deletions::follow(std::move(engine), std::move(chats), std::move(read), std::move(known), ex),
      boost::asio::detached);
}

}  // namespace tavik::engine
