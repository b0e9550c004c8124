/*
 * Plays two scripted sessions as coroutines that push events into the run's queue. Each script
 * plays its opening turn and then lives in a loop that takes one signal at a time from a single
 * channel. Small tasks held by Feeds turn steering, stops, interrupts, ticks and child exits into
 * those signals, so the loop alone changes the script's state and needs no lock for it. Both
 * scripts end the same way: they stop the feeding tasks, publish an empty task list and, if the
 * run was stopped, push a last interrupted done.
 */
#include "harness/mock/background.hpp"

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <string>
#include <utility>
#include <variant>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "harness/mock/scripts.hpp"
#include "harness/process/owned.hpp"
#include "harness/process/registry.hpp"

namespace tavik::harness::mock {

namespace asio = boost::asio;
using proto::AgentEvent;

namespace {

// Paces the simulated output: a tick releases at most one further line for each command still
// listed.
constexpr std::chrono::milliseconds kTickEvery{1600};
// Spent inside the script's loop between a stop request and the task's removal, so signals that
// arrive meanwhile wait in the channel.
constexpr std::chrono::milliseconds kStopDelay{250};
// Counts decoded characters, not bytes, so a prefix of 40 four-byte characters takes 160 bytes.
constexpr std::size_t kPrefixChars = 40;

// What a session script waits for, each fed by a small task of its own so
// that the script waits on one queue and nothing taken from a source is
// lost to a wait that another source won.
struct SteerIn {
  SteerMessage message;
};
struct SteerClosed {};
// Stands for the run's stop and for `gone` alike; the scripts don't tell the two apart.
struct Cancelled {};
struct Interrupted {};
struct StopRequested {
  std::string id;
};
struct Tick {};
struct ChildExited {
  // Number of the foreground child that exited, compared with the current one so that a late exit
  // of an earlier child is not taken for this one's.
  std::uint64_t serial = 0;
};
using Signal = std::variant<SteerIn, SteerClosed, Cancelled, Interrupted, StopRequested, Tick, ChildExited>;
using SignalTx = async::Sender<Signal>;

// The result of try_send is dropped. Both scripts make their channel unbounded, so a full queue is
// no reason for a signal to be refused.
void send(SignalTx& tx, Signal signal) {
  tx.try_send(signal);
}

// A signal flattened for the scripts, which branch on `kind` alone: the
// compiler mishandles variables declared in conditions across a suspension.
struct Next {
  // Must change together with Signal: next_signal casts the variant's index to this type.
  // StopRequested, for instance, is index 4 in both; an alternative inserted in just one of them
  // would make the scripts take wrong branches without a compile error.
  enum class Kind { Steer, SteerClosed, Cancelled, Interrupted, StopRequested, Tick, ChildExited };
  // The default matters: when the channel has ended, next_signal returns an untouched Next, which
  // the scripts then read as the end of the session.
  Kind kind = Kind::SteerClosed;
  SteerMessage steer;
  std::string id;
  std::uint64_t serial = 0;
};

// Fills in just the field that belongs to the kind; the others keep their defaults and mean
// nothing for that signal.
asio::awaitable<Next> next_signal(async::Receiver<Signal>& rx) {
  auto signal = co_await rx.recv();
  Next next;
  if (!signal) co_return next;
  // The kinds follow the alternatives' order.
  next.kind = static_cast<Next::Kind>(signal->index());
  if (auto* steer = std::get_if<SteerIn>(&*signal)) next.steer = std::move(steer->message);
  if (auto* stop = std::get_if<StopRequested>(&*signal)) next.id = std::move(stop->id);
  if (auto* exited = std::get_if<ChildExited>(&*signal)) next.serial = exited->serial;
  co_return next;
}

// The feeding tasks of one script. They run on the script's strand; `stop`
// cancels those still waiting. The signals are shared with the tasks so
// that each outlives whichever of them goes last.
class Feeds {
 public:
  // A deque, because a cancellation_signal can't be moved and the tasks' slots refer to it: adding
  // at the end leaves the earlier elements where they are.
  explicit Feeds(asio::any_io_executor ex)
      : ex_(std::move(ex)), signals_(std::make_shared<std::deque<asio::cancellation_signal>>()) {}

  // The signal must exist before the task starts, as its slot is bound at launch. It stays in the
  // deque after the body ends, so every foreground command of the long-running script adds one
  // entry for the rest of the session.
  void spawn(asio::awaitable<void> body) {
    auto& signal = signals_->emplace_back();
    asio::co_spawn(ex_, keep(signals_, std::move(body)),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }

  // Requests the cancellation and returns without waiting for the tasks to finish; they may still
  // unwind after the script has moved on.
  void stop() {
    for (auto& signal : *signals_) signal.emit(asio::cancellation_type::terminal);
  }

 private:
  // The unnamed first parameter is there for its lifetime: held in the coroutine's frame, it keeps
  // the signals alive until the body is done, even if Feeds is destroyed first.
  static asio::awaitable<void> keep(std::shared_ptr<std::deque<asio::cancellation_signal>>,
                                    asio::awaitable<void> body) {
    try {
      co_await std::move(body);
    } catch (const std::exception&) {
      // Cancelled while waiting: the script is done with this source.
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<std::deque<asio::cancellation_signal>> signals_;
};

// Owns the receiver. SteerClosed is sent after the last message, so messages already queued when
// steering closes reach the script before the end does.
asio::awaitable<void> feed_steering(async::Receiver<SteerMessage> steering, SignalTx tx) {
  while (auto message = co_await steering.recv()) send(tx, SteerIn{std::move(*message)});
  send(tx, SteerClosed{});
}

asio::awaitable<void> feed_signal(std::shared_ptr<OnceSignal> signal, SignalTx tx) {
  // A run without this signal sends nothing here, and the session then ends through its other
  // sources.
  if (!signal) co_return;
  co_await signal->wait();
  send(tx, Cancelled{});
}

// Loops because a session can be interrupted many times, once per turn or more; it ends by
// cancellation from Feeds::stop.
asio::awaitable<void> feed_interrupts(TurnControl turn, SignalTx tx) {
  for (;;) {
    co_await turn.interrupted();
    send(tx, Interrupted{});
  }
}

// Holds the work by shared pointer, as this task can outlast the script that started it.
asio::awaitable<void> feed_stop_requests(std::shared_ptr<BackgroundWork> work, SignalTx tx) {
  for (;;) {
    std::string id = co_await work->next_stop_request();
    send(tx, StopRequested{std::move(id)});
  }
}

asio::awaitable<void> feed_ticks(SignalTx tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Sent before the wait, so the first tick comes at once and the later ones follow at
    // kTickEvery.
    send(tx, Tick{});
    timer.expires_after(kTickEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using OwnedChild = std::shared_ptr<process::owned::Owned>;

// Shares the child with the script: when kill resets the script's pointer, the object lives on
// until this task lets go of it too.
asio::awaitable<void> feed_exit(OwnedChild child, std::uint64_t serial, SignalTx tx) {
  co_await child->child().exited();
  send(tx, ChildExited{serial});
}

// `sleep <arg>` leading a process group of its own, recorded in the engine's
// ledger of agent processes; none when it cannot start.
OwnedChild start_sleep(const asio::any_io_executor& ex, const std::string& arg) {
  process::Command cmd("sleep");
  cmd.arg(arg);
  // The simulated tool has nothing to say, and a sleep left behind must not
  // hold whatever reads this process's output open.
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::Null;
  process::owned::configure(cmd);
  auto child = process::registry::spawn(ex, cmd);
  if (!child) return nullptr;
  return std::make_shared<process::owned::Owned>(std::move(*child));
}

// Kills the child's group and reaps it; a child that has exited already is
// only reaped.
asio::awaitable<void> kill(OwnedChild& child) {
  // An empty pointer is accepted, which lets the long-running script call this at its end even
  // when the background sleep never started.
  if (!child) co_return;
  auto& c = child->child();
  // Falls back to the child alone when the group can't be signalled.
  if (!c.signal_group(SIGKILL)) c.signal(SIGKILL);
  (void)co_await c.wait();
  // Done after the wait, since `c` refers into the object; a second call then returns at once.
  child.reset();
}

proto::BackgroundTask task_of(const SimulatedCommand& command, base::Timestamp now) {
  proto::BackgroundTask task;
  task.id = std::string(command.id);
  task.command = std::string(command.command);
  task.description = std::string(command.description);
  // Backdates the start so that the command seems to have been running already: an age of 754 puts
  // it 12 minutes 34 seconds before `now`.
  task.started_at = base::Timestamp{now.seconds - command.age_seconds, now.nanos};
  return task;
}

base::Timestamp wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounds down rather than towards zero, which keeps the nanoseconds from 0 to 999,999,999 even
  // before the epoch: -0.25 s becomes -1 s and 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return base::Timestamp{seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

// Takes the whole list, not a change to it. The list is set before the count is stored with
// release order, so a reader that acquires the new count also sees that list.
void publish(BackgroundWork& work, TurnControl& turn, const std::vector<proto::BackgroundTask>& tasks) {
  work.set(tasks);
  turn.open_background_commands().store(static_cast<std::int64_t>(tasks.size()), std::memory_order_release);
}

// Judges by the name alone and folds just ASCII letters: "shot.PNG" counts, "png" without a dot
// does not.
bool is_image(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (lower.ends_with(ext)) return true;
  return false;
}

struct Message {
  std::string text;
  std::vector<std::string> attachments;
};

// A steer without a request yields a message with no attachments.
Message message_of(SteerMessage steer) {
  Message m{std::move(steer.prompt), {}};
  if (steer.request) m.attachments = std::move(steer.request->attachments);
  return m;
}

}  // namespace

// Built on the first call and kept for the life of the program, so references to it stay valid.
// The lines carry no line feed; the script adds it when it appends them.
const std::vector<SimulatedCommand>& simulated_commands() {
  static const std::vector<SimulatedCommand> kCommands = {
      {"mock-bg-dev",
       "pnpm --filter web dev --port 5173",
       "Start the web dev server",
       754,
       {"  VITE v6.2.1  ready in 412 ms", "  ➜  Local:   http://localhost:5173/",
        "  ➜  Network: use --host to expose", "12:41:07 [vite] hmr update /src/routes/settings.tsx",
        "12:41:19 [vite] hmr update /src/components/Composer.tsx, /src/styles/composer.css",
        "12:41:32 [vite] page reload src/main.tsx"}},
      {"mock-bg-watch",
       "cargo watch -x 'test -p tavik-doc'",
       "Re-run the doc tests on change",
       187,
       {"[Running 'cargo test -p tavik-doc']", "   Compiling tavik-doc v0.2.129 (/work/crates/doc)",
        "    Finished `test` profile [unoptimized + debuginfo] target(s) in 6.81s",
        "     Running unittests src/lib.rs (target/debug/deps/tavik_doc-3f1c)",
        "test result: ok. 412 passed; 0 failed; 0 ignored; finished in 1.92s",
        "[Finished running. Exit status: 0]"}},
      {"mock-bg-logs",
       "tail -f logs/api.log | grep --line-buffered -E 'WARN|ERROR'",
       "Watch the API log for errors",
       41,
       {"WARN  sync::relay  reconnecting to device room (attempt 2)",
        "WARN  sync::relay  device room rejoined after 1.4s",
        "ERROR api::uploads  chunk 7 of 12 timed out; retrying"}},
  };
  return kCommands;
}

// For "look" with "/tmp/a.PNG" and "notes.txt" the second paragraph reads "[attachments: 2 (1
// image): a.PNG, notes.txt]". The text ends with a blank line so that a following delta starts a
// new paragraph.
std::string heard_text(std::string_view text, const std::vector<std::string>& attachments) {
  std::string out = "Heard: " + std::string(text);
  if (!attachments.empty()) {
    std::size_t images = 0;
    std::string names;
    for (const auto& path : attachments) {
      if (is_image(path)) ++images;
      // Cuts at the last separator of either style, so Windows paths are shortened on any
      // platform.
      auto cut = path.find_last_of("/\\");
      if (!names.empty()) names += ", ";
      names += cut == std::string::npos ? path : path.substr(cut + 1);
    }
    out += "\n\n[attachments: " + std::to_string(attachments.size()) + " (" + std::to_string(images) +
           " image" + (images == 1 ? "" : "s") + "): " + names + "]";
  }
  out += "\n\n";
  return out;
}

std::string pid_file_prefix(std::string_view prompt) {
  std::string prefix;
  std::string_view rest = prompt;
  for (std::size_t n = 0; n < kPrefixChars && !rest.empty(); ++n) {
    // Remembers where the character began, so that its bytes can be copied unchanged or a failed
    // decode undone.
    std::string_view before = rest;
    auto c = base::decode_utf8(rest);
    if (!c) {
      // Steps over exactly one byte whatever the decoder consumed, which guarantees progress; each
      // bad byte becomes one "_" and uses up one of the 40 places.
      rest = before.substr(1);
      prefix += '_';
      continue;
    }
    // "fix a/b" becomes "fix a_b"; spaces and characters beyond ASCII are kept.
    if (*c == '/' || *c == '\\' || *c < 0x20 || *c == 0x7f)
      prefix += '_';
    else
      prefix.append(before.substr(0, before.size() - rest.size()));
  }
  // all_of holds for an empty range, so this one test also catches an empty prompt. The hash
  // covers the whole prompt, not just its first 40 characters.
  if (std::all_of(prefix.begin(), prefix.end(), [](char ch) { return ch == '.'; }))
    return "prompt-" + base::sha256_hex(prompt).substr(0, 16);
  return prefix;
}

void write_pid_file(const std::optional<std::filesystem::path>& dir, std::string_view prefix,
                    std::string_view kind, std::optional<pid_t> pid) {
  // A child that failed to start has no pid, and then no file is created or changed.
  if (!dir || !pid) return;
  std::ofstream out(*dir / (std::string(prefix) + "." + std::string(kind)),
                    std::ios::binary | std::ios::trunc);
  out << *pid;
}

asio::awaitable<void> background_commands_script(std::chrono::milliseconds step, EventQueue queue,
                                                 RunContext context, std::shared_ptr<OnceSignal> gone) {
  auto ex = co_await asio::this_coro::executor;
  BackgroundWork& work = context.turn.background();
  const auto& commands = simulated_commands();

  queue.push(
      text_delta("I'll keep the dev server, the doc tests and the API log running while we work.\n\n"));
  const base::Timestamp now = wall_now();
  std::vector<proto::BackgroundTask> tasks;
  // For each command, the index of its next line to output; it never passes the number of lines.
  std::vector<std::size_t> shown(commands.size(), 0);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& command = commands[i];
    co_await pause(step);
    std::string call_id = std::string(command.id) + "-call";
    queue.push(exec_call(call_id, std::string(command.command)));
    queue.push(
        tool_result(call_id, "Command running in background with ID: " + std::string(command.id), false));
    tasks.push_back(task_of(command, now));
    // Half the lines, rounded down, appear at the start: 3 of 6 for the first two commands and 1
    // of 3 for the last. The remaining 3, 3 and 2 come with the ticks, so the third tick uses them
    // up.
    shown[i] = command.lines.size() / 2;
    for (std::size_t k = 0; k < shown[i]; ++k) work.append_output(command.id, command.lines[k] + "\n");
    publish(work, context.turn, tasks);
  }
  co_await pause(step);
  queue.push(text_delta("All three are up. Ask me to stop any of them, or stop them from the tray."));
  // Ends the opening turn but not the session: the queue stays in use for the turns that follow.
  queue.push(done());

  // The sources are first watched from here on, so the opening turn reads no steering or stop
  // request while it plays.
  auto [tx, rx] = async::make_channel<Signal>(async::kUnbounded);
  Feeds feeds(ex);
  feeds.spawn(feed_signal(context.stop, tx));
  feeds.spawn(feed_signal(gone, tx));
  feeds.spawn(feed_steering(std::move(context.steering), tx));
  feeds.spawn(feed_stop_requests(context.turn.background_ptr(), tx));
  feeds.spawn(feed_ticks(tx));

  using Kind = Next::Kind;
  bool cancelled = false;
  for (bool open = true; open;) {
    Next next = co_await next_signal(rx);
    if (next.kind == Kind::Cancelled) {
      cancelled = true;
      open = false;
    } else if (next.kind == Kind::SteerClosed) {
      open = false;
    } else if (next.kind == Kind::StopRequested) {
      co_await pause(kStopDelay);
      // An unknown or repeated id removes nothing, and the same list is published again.
      std::erase_if(tasks, [&](const proto::BackgroundTask& t) { return t.id == next.id; });
      publish(work, context.turn, tasks);
    } else if (next.kind == Kind::Tick) {
      for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        // A stopped command is no longer in `tasks`, so its remaining lines are never output.
        bool listed =
            std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == command.id; });
        if (!listed || shown[i] >= command.lines.size()) continue;
        work.append_output(command.id, command.lines[shown[i]] + "\n");
        ++shown[i];
      }
    } else if (next.kind == Kind::Steer) {
      queue.push(steered());
      co_await pause(step);
      // Gives "1 background process is" but "0 background processes are" and "2 background
      // processes are".
      std::size_t n = tasks.size();
      queue.push(text_delta("Noted. " + std::to_string(n) + " background process" +
                            (n == 1 ? " is" : "es are") + " still running."));
      queue.push(done());
    }
  }
  feeds.stop();
  publish(work, context.turn, std::vector<proto::BackgroundTask>());
  // The loop may have ended on closed steering although the stop fired too; asking the signal
  // itself still reports the interruption. When steering merely closes, no further done is pushed.
  if (cancelled || (context.stop && context.stop->fired())) queue.push(done(proto::DoneStatus::Interrupted));
}

asio::awaitable<void> long_running_tool_script(LongToolInputs inputs, EventQueue queue, RunContext context,
                                               std::shared_ptr<OnceSignal> gone) {
  auto ex = co_await asio::this_coro::executor;
  BackgroundWork& work = context.turn.background();
  // Must be taken before the prompt is moved into `message` below. The files of the whole session
  // use this prefix, whatever later messages say.
  const std::string prefix = pid_file_prefix(inputs.prompt);
  const std::string seconds = std::to_string(inputs.tool_seconds);

  auto [tx, rx] = async::make_channel<Signal>(async::kUnbounded);
  Feeds feeds(ex);
  feeds.spawn(feed_signal(context.stop, tx));
  feeds.spawn(feed_signal(gone, tx));
  feeds.spawn(feed_steering(std::move(context.steering), tx));
  feeds.spawn(feed_interrupts(context.turn, tx));

  OwnedChild background;
  // Shared by background and foreground ids: the opening turn uses "mock-long-bg-1" and then
  // "mock-long-fg-2".
  std::uint64_t calls = 0;
  std::uint64_t serial = 0;
  bool cancelled = false;
  bool ending = false;
  bool first = true;
  Message message{std::move(inputs.prompt), std::move(inputs.attachments)};

  while (!ending) {
    if (!first) {
      // Idle: wait for the next message. An interrupt or a child's exit
      // seen here belongs to no turn.
      bool taken = false;
      while (!taken && !ending) {
        Next next = co_await next_signal(rx);
        if (next.kind == Next::Kind::SteerClosed) {
          ending = true;
        } else if (next.kind == Next::Kind::Cancelled) {
          cancelled = ending = true;
        } else if (next.kind == Next::Kind::Steer) {
          queue.push(steered());
          message = message_of(std::move(next.steer));
          taken = true;
        }
      }
      if (ending) break;
      queue.push(text_delta(heard_text(message.text, message.attachments)));
    }
    // A plain, case-sensitive substring test: "a long one" and "along" start another sleep, "Long"
    // does not. The first turn runs the tool whatever its prompt says.
    const bool wants_tool = first || message.text.find("long") != std::string::npos;

    if (first) {
      first = false;
      std::string id = "mock-long-bg-" + std::to_string(++calls);
      queue.push(exec_call(id, "sleep 600 &"));
      background = start_sleep(ex, "600");
      std::optional<pid_t> pid = background ? background->child().id() : std::nullopt;
      write_pid_file(inputs.pid_dir, prefix, "bg.pid", pid);
      // Shows pid 0 when the sleep could not be started.
      queue.push(
          tool_result(id, "Command running in background, pid " + std::to_string(pid.value_or(0)), false));
      proto::BackgroundTask task;
      task.id = "mock-long-bg";
      task.command = "sleep 600";
      task.description = "A background process that outlives the turn";
      task.started_at = wall_now();
      std::vector<proto::BackgroundTask> listed;
      listed.push_back(std::move(task));
      publish(work, context.turn, listed);
    }

    if (!wants_tool) {
      queue.push(done());
      continue;
    }

    std::string id = "mock-long-fg-" + std::to_string(++calls);
    queue.push(exec_call(id, "sleep " + seconds));
    OwnedChild foreground = start_sleep(ex, seconds);
    // Fails this turn alone: `first` is already false, so the loop goes back to waiting for the
    // next message.
    if (!foreground) {
      queue.push(done(proto::DoneStatus::Errored));
      continue;
    }
    write_pid_file(inputs.pid_dir, prefix, "fg.pid", foreground->child().id());
    feeds.spawn(feed_exit(foreground, ++serial, tx));

    // Messages that arrive while the command runs; they are answered in order of arrival once it
    // exits by itself.
    std::vector<Message> held;
    for (bool running = true; running;) {
      Next next = co_await next_signal(rx);
      // Killing a child on an interrupt also makes its feeding task send an exit. If child 1 was
      // interrupted and child 2 is running, the late signal carries 1 while `serial` is 2, and it
      // is passed over.
      const bool exited = next.kind == Next::Kind::ChildExited && next.serial == serial;
      // The session ends in mid-command: unlike an interrupt, this pushes no tool result, and the
      // outer loop stops instead of going idle.
      if (next.kind == Next::Kind::SteerClosed || next.kind == Next::Kind::Cancelled) {
        co_await kill(foreground);
        cancelled = next.kind == Next::Kind::Cancelled;
        ending = true;
        running = false;
      } else if (next.kind == Next::Kind::Interrupted) {
        co_await kill(foreground);
        queue.push(tool_result(id, "Interrupted", true));
        queue.push(done(proto::DoneStatus::Interrupted));
        running = false;
      } else if (exited) {
        co_await kill(foreground);  // reaps it
        queue.push(tool_result(id, "", false, 0));
        for (auto& m : held) {
          queue.push(steered());
          queue.push(text_delta(heard_text(m.text, m.attachments)));
        }
        queue.push(text_delta("The command finished."));
        queue.push(done());
        running = false;
      } else if (next.kind == Next::Kind::Steer) {
        held.push_back(message_of(std::move(next.steer)));
      }
    }
  }

  feeds.stop();
  // The background sleep survives interrupts and finished turns, and is killed here when the
  // session ends.
  co_await kill(background);
  publish(work, context.turn, std::vector<proto::BackgroundTask>());
  if (cancelled || (context.stop && context.stop->fired())) queue.push(done(proto::DoneStatus::Interrupted));
}

}  // namespace tavik::harness::mock
