#pragma once
// The background work of one agent run: what the agent keeps running beside
// its turns (Codex's background terminals), published to watchers; each
// item's captured output; the person's requests to stop an item, queued for
// the run; and what the chat waits on. The sessions engine makes one per run
// and shares it with the run through its TurnControl. Every operation is
// short and may be called from any thread.
//
//   work->set(items);                          // publishes only when the list changed
//   work->append_output(id, chunk);            // keeps the newest 16 KiB
//   auto [text, truncated] = *work->output(id);
//   if (work->request_stop(id)) ...            // the run receives it:
//   auto id = co_await work->next_stop_request();

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <deque>

#include "async/notification.hpp"
#include "async/watch.hpp"
#include "proto/entities.hpp"

namespace tavik::harness {

// An item's output as it is kept: in memory, cut from the front once it
// outgrows the cap, or in a file its producer writes, read from its end.
struct CapturedOutput {
  std::string text;
  bool truncated = false;  // set once the front of the text was dropped
};
struct OutputFile {
  std::filesystem::path path;
};
using OutputSource = std::variant<CapturedOutput, OutputFile>;

// An item's output as the engine shows it.
struct BackgroundOutput {
  std::string text;
  bool truncated = false;
  friend bool operator==(const BackgroundOutput&, const BackgroundOutput&) = default;
};

class BackgroundWork {
 public:
  static constexpr std::size_t kOutputCap = 16384;

  // Matched and unmatched ids of a `mark` call, each in the order given.
  struct MarkOutcome {
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  };

  BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Replaces the list of items: the output of every current item missing
  // from `items` is dropped, the list is published when it differs from the
  // current one (an equal list wakes nobody), the marks keep only listed
  // ids and the waiting list is published again when it changed.
  void set(std::vector<proto::BackgroundTask> items);

  // Appends output of an item (listed or not), creating its record first;
  // past kOutputCap bytes the front is dropped, the cut moved forward to a
  // character boundary, and the record marked truncated. An item whose
  // output lives in a file is left alone.
  void append_output(std::string_view id, std::string_view text);
  // The item's output lives in `path`, which its producer writes.
  void set_output_file(std::string_view id, std::filesystem::path path);
  void clear_output(std::string_view id);

  // The output of a listed item, cleaned as a terminal would show it: none
  // for an id not in the list; empty and not truncated without a record. A
  // file is read from its end (blocking): callers on a runtime call this on
  // its blocking pool.
  std::optional<BackgroundOutput> output(std::string_view id) const;

  // Queues a stop request for a listed item and wakes one waiter (or keeps
  // the wake-up for the next wait): true. False for an id not in the list.
  bool request_stop(std::string_view id);
  // The oldest queued stop request; waits while there is none. Each request
  // goes to exactly one waiter.
  boost::asio::awaitable<std::string> next_stop_request();

  // Marks which items the chat waits on. This record does not accept marks:
  // the answer is none and nothing changes.
  std::optional<MarkOutcome> mark(const std::vector<std::string>& ids, bool on);
  void clear_marks();

  // Watchers of the item list and of what the chat waits on.
  async::WatchReceiver<std::vector<proto::BackgroundTask>> subscribe_tasks() const { return tasks_.subscribe(); }
  async::WatchReceiver<std::vector<proto::WaitingOn>> subscribe_waiting() const { return waiting_.subscribe(); }
  std::vector<proto::BackgroundTask> tasks() const { return *tasks_.borrow(); }
  std::vector<proto::WaitingOn> waiting() const { return *waiting_.borrow(); }

 private:
  bool listed(std::string_view id) const;
  void publish_waiting();

  // Lock order: a read view of tasks_ may be held while outputs_mutex_ or
  // marks_mutex_ is taken, never the reverse; the two are never held
  // together. publish_mutex_ serialises publishers and is taken first.
  std::mutex publish_mutex_;
  async::WatchSender<std::vector<proto::BackgroundTask>> tasks_{{}};
  async::WatchSender<std::vector<proto::WaitingOn>> waiting_{{}};

  mutable std::mutex outputs_mutex_;  // guards outputs_
  std::map<std::string, OutputSource, std::less<>> outputs_;

  std::mutex stops_mutex_;  // guards stops_
  std::deque<std::string> stops_;
  async::WakeNotification stop_signal_;

  struct Marks {
    std::set<std::string, std::less<>> ids;
    bool accepting = false;
    std::vector<proto::WaitingOn> extra;
  };
  std::mutex marks_mutex_;  // guards marks_
  Marks marks_;
};

// Text as a terminal would show it: a tab is four blanks, CR LF is a line
// feed, a lone carriage return starts its line again, escape sequences and
// other control characters go, and trailing white space is trimmed.
std::string clean_terminal_text(std::string_view text);

}  // namespace tavik::harness
