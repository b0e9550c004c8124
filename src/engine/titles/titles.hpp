#pragma once
// Chat titles. A chat created without a title gets one once a run of it has
// shown its first output: a short run of the title harness turns the prompt
// that started the run into a title, written to the chat's row; a worktree
// branch that still carries its automatic name is renamed after the title.
// When no model title comes, the prompt's first words are the title.
//
// One title task runs per chat at a time. Nothing of it reaches the person
// or the run: the worst outcome is a chat left without a title, or titled
// with the prompt's first words.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "harness/harness_error.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {
class Harness;
class OnceSignal;
}  // namespace tavik::harness

namespace tavik::engine {

class HarnessRegistry;
class Repos;
class WorkspaceHost;

class TitleGenerator : public std::enable_shared_from_this<TitleGenerator> {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  static constexpr std::string_view kDefaultModel = "deepseek/deepseek-v4.1-flash";
  static constexpr int kAttempts = 3;
  // The limit of one title run.
  static constexpr std::chrono::seconds kRunLimit{30};
  static constexpr std::chrono::seconds kShutdownWait{5};

  static std::shared_ptr<TitleGenerator> create(std::shared_ptr<WorkspaceHost> workspace,
                                                std::shared_ptr<HarnessRegistry> registry,
                                                std::shared_ptr<Repos> repos);

  // Starts the chat's title task on the calling thread's runtime and returns
  // at once; does nothing while a task for the chat runs, or on a thread of
  // no runtime. `harness` titles the chat when no title harness is set.
  void maybe_generate(std::string chat_id, proto::HarnessId harness, std::string request_text);
  // A run's first output released the chat's title: `maybe_generate`, noted
  // on the way.
  void release_after_first_output(std::string chat_id, proto::HarnessId harness, std::string request_text);
  // Whether a title task of the chat runs.
  bool in_flight(std::string_view chat_id) const;

  // The engine is going: no title task starts from now on, the title runs
  // in progress are stopped, and the tasks end without titling their chats.
  // Off the runtime's threads it also waits, five seconds at most, until
  // they have ended, so that no agent of a title run is still at work when
  // the runtime goes.
  void shutdown();

  // The title task for one chat, without the bookkeeping of `maybe_generate`:
  // a chat that has a title by now is left alone; otherwise the model's
  // title, or the prompt's first words, is written to its row and its
  // automatic branch follows. Fails when the chat's row cannot be read or
  // written, or the engine is gone.
  Task<EngineResult<void>> generate(std::string chat_id, proto::HarnessId harness, std::string request_text);
  // The title harness's title for the request text, after at most three
  // attempts; none when there is none to be had.
  Task<std::optional<std::string>> run_title_model(proto::HarnessId harness, std::optional<std::string> model,
                                                   std::string request_text);

 private:
  TitleGenerator(const std::shared_ptr<WorkspaceHost>& workspace, const std::shared_ptr<HarnessRegistry>& registry,
                 const std::shared_ptr<Repos>& repos);

  // Takes the chat out of `in_flight_` when the task that put it there ends,
  // however it ends.
  struct InFlightMark;
  static Task<void> title_task(std::shared_ptr<TitleGenerator> self, std::string chat_id,
                               proto::HarnessId harness, std::string request_text);

  // The engine owns its services; the generator, and the title tasks and
  // run triggers that hold it, only reach them while the engine keeps them.
  // A task still waiting when the engine goes so keeps none of them alive:
  // they end with the engine, not with the runtime that drops the task.
  const std::weak_ptr<WorkspaceHost> workspace_;
  const std::weak_ptr<HarnessRegistry> registry_;
  const std::weak_ptr<Repos> repos_;  // git on the chat's checkout goes through its module
  // Fired by `shutdown`; the stop of every title run.
  const std::shared_ptr<harness::OnceSignal> closing_;

  mutable std::mutex mutex_;  // guards in_flight_; held for an insertion or removal only
  std::set<std::string, std::less<>> in_flight_;
};

namespace titles {

// The request text as the title run's prompt: "Session request (JSON
// string):" and a line with the text as one JSON string.
std::string title_prompt(std::string_view request_text);

// The run request of one title attempt, working in `cwd` (a folder of its
// own): read-only, full access, the title model or the default one.
proto::RunRequest title_run_request(std::string prompt, proto::HarnessId harness,
                                    const std::optional<std::string>& model, std::string cwd);

// One title run of `harness`: its streamed text once the turn completed.
// Fails when the agent calls a tool, reports an error, ends its turn
// otherwise than completed, or its stream ends without an end of turn.
// `stop` stops the run and ends the wait for its next event; the stream of
// a stopped run is then read to its end, for two seconds at most, so that
// an agent that heeds the stop has let go when this returns.
boost::asio::awaitable<harness::HarnessResult<std::string>> titling_run(std::shared_ptr<harness::Harness> harness,
                                                                         proto::RunRequest request,
                                                                         std::shared_ptr<harness::OnceSignal> stop);

// `text` without the marks models put around titles: tabs, spaces, quotes,
// asterisks, underscores and backquotes at both ends, number signs at the
// start.
std::string_view trim_title_marks(std::string_view text);
// "title", "session title", "generate title" or "generate session title",
// in any ASCII case, with any colons and full stops after it.
bool is_title_label(std::string_view text);
// The first line of the model's answer that holds a title, without its
// marks or a "Title:" label, cut to 60 characters; empty when none does.
std::string clean_title(std::string_view text);

// Whether an attempt that failed with this text must not be tried again:
// the person has to sign in, has no credits or no access.
bool is_non_retryable_title_error(std::string_view error_text);

// The first 7 words of the request text joined by blanks, cut to 48
// characters.
std::string fallback_title(std::string_view request_text);

}  // namespace titles
}  // namespace tavik::engine
