/*
 * Gives an untitled chat its title in a background coroutine, one per chat at a time. The task
 * checks the row, asks a model through up to three short agent runs, falls back to the opening
 * words of the request, lets a worktree branch follow, and writes the title last. Services are
 * held weakly and locked again for each step, since they may go during any wait. The stop signal
 * is shared by the generator and its runs: firing it ends a run's wait, the retry loop and the
 * task without a title. The text helpers at the end keep no state.
 */
#include "engine/titles/titles.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/gate.hpp"
#include "engine/harness/registry.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/harness.hpp"
#include "json/writer.hpp"
#include "platform/run_folder.hpp"
#include "proto/run_errors.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::AgentEvent;
using proto::HarnessId;

namespace {

constexpr std::string_view kTarget = "tavik_engine::titles";
constexpr std::string_view kFirstWord = "first_word";
constexpr std::string_view kBranchPrefix = "tavik/";
constexpr std::size_t kLongestTitle = 60;
constexpr std::size_t kFallbackWords = 7;
constexpr std::size_t kLongestFallback = 48;
constexpr std::size_t kClashSuffixDigits = 6;
// The pause after attempt 1 and after attempt 2; none follows the last.
constexpr std::array<std::chrono::milliseconds, 2> kPauses{std::chrono::milliseconds(250),
                                                           std::chrono::milliseconds(1000)};

// The first `limit` characters of `text` (code points; a byte that starts
// no well-formed sequence counts as one).
std::string first_chars(std::string_view text, std::size_t limit) {
  // Steps over whole sequences, so a cut never splits a character: "héllo" with a limit of 2 gives
  // "hé", which is three bytes.
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) at += proto::unicode::decode(text, at).size;
  return std::string(text.substr(0, at));
}

// A title of white space alone counts as none, so such a chat is titled too.
bool blank(const std::optional<std::string>& title) {
  return !title || base::trim_white_space(*title).empty();
}

// A fresh, empty folder for one title task's runs, in the process's private
// folder (which goes, with it, should the process be killed), removed with
// what the runs left in it when this goes.
class ScratchFolder {
 public:
  // None when there is no private folder or the directory cannot be made; the caller then does
  // without a model title.
  static std::optional<ScratchFolder> create() {
    auto base = platform::private_run_folder();
    if (!base) return std::nullopt;
    std::string pattern = (*base / "title-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` must be a writable string of our own and
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ScratchFolder(fs::path(pattern));
  }
  // The moved-from object is left with an empty path, which its destructor takes as nothing to
  // remove; otherwise the folder would be deleted while the new owner still uses it.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    // The error code overload keeps a failed removal from throwing out of the destructor; the
    // result is dropped.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// How long a stopped title run's stream is read for its end.
constexpr std::chrono::seconds kDrainLimit{2};

// Reads the stream to its end; true then.
asio::awaitable<bool> drain(harness::RunEvents& events) {
  // Items are thrown away, errors included; only the empty optional that marks the end of the
  // stream stops the loop, so callers put a time limit around this.
  for (;;) {
    auto receiving = events.recv();
    std::optional<harness::RunItem> item = co_await std::move(receiving);
    if (!item) co_return true;
  }
}

// Questions a title run's agent asks are answered at once, with nothing.
async::SlotReceiver<std::vector<proto::UserInputAnswer>> no_input_answers(std::vector<proto::UserInputQuestion>) {
  auto slot = async::make_slot<std::vector<proto::UserInputAnswer>>();
  slot.first.send({});
  return std::move(slot.second);
}

// The last component of the checkout's path, as a worktree's folder name;
// empty when the path ends in no name.
std::string folder_name(const fs::path& checkout) {
  // A path that ends in a slash has an empty filename, so trailing slashes go first: "/work/fox/"
  // gives "fox". The size check keeps the root "/" from becoming an empty string.
  std::string text = checkout.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  if (name == "." || name == "..") return {};
  return base::decode_utf8_lossy(name);
}

void branch_rename_failed(const std::string& chat_id, const EngineError& error) {
  TAVIK_LOG_WARN(kTarget, "automatic worktree branch rename failed", {"chat", chat_id}, {"error", error.display()});
}

// Moves a worktree branch that still carries the automatic name of its
// folder to the name the title gives, and records the checkout's branch on
// the chat when it differs from the recorded one. Runs git: call it on the
// blocking pool. Failures are logged; the title is set whatever happens here.
void follow_branch(WorkspaceHost& workspace, const std::string& chat_id, const fs::path& checkout,
                   const std::string& recorded, const std::string& title) {
  auto current = repos::current_branch(checkout);
  if (!current) return branch_rename_failed(chat_id, current.error());
  // Both conditions must hold before a branch is renamed: the checkout is still on the recorded
  // branch, and that branch is the prefix plus the folder's name. For a folder "fox" only
  // "tavik/fox" qualifies; a branch somebody switched to or named otherwise keeps its name.
  if (*current == recorded && recorded == std::string(kBranchPrefix) + folder_name(checkout)) {
    std::string wanted = repos::worktree_branch_from_title(title);
    // The title may give the very name the branch has; then there is nothing to move, and the
    // clash check below would find the branch itself.
    if (wanted != *current) {
      if (repos::branch_exists(checkout, wanted)) {
        const std::string path = base::decode_utf8_lossy(checkout.string());
        // The suffix comes from the checkout's path, so the same checkout gets the same one each
        // time, while different checkouts whose titles agree very likely get different ones. It is
        // a dash and the first six hex digits of the hash. If that name is taken as well, the
        // rename is given up.
        wanted += "-" + base::sha256_hex(path).substr(0, kClashSuffixDigits);
        if (repos::branch_exists(checkout, wanted))
          return branch_rename_failed(chat_id, EngineError::other("Branch already exists: " + wanted));
      }
      // The "--" ends git's options, so neither branch name can be read as one.
      if (auto moved = repos::run_git(checkout, {"branch", "-m", "--", *current, wanted}); !moved)
        return branch_rename_failed(chat_id, moved.error());
      // Read back from git, so that the chat records the name the checkout really has.
      current = repos::current_branch(checkout);
      if (!current) return branch_rename_failed(chat_id, current.error());
    }
  }
  // Reached without a rename too: when the checkout had already moved to another branch, that
  // branch is what gets recorded.
  if (*current == recorded) return;
  // Two outcomes are told apart: an error from the write, and a write that went through but found
  // no row for the chat.
  auto written = workspace.set_chat_branch(chat_id, *current);
  if (!written) {
    TAVIK_LOG_WARN(kTarget, "chat branch update failed", {"chat", chat_id}, {"error", written.error().display()});
  } else if (!*written) {
    TAVIK_LOG_WARN(kTarget, "chat branch update failed", {"chat", chat_id}, {"error", "chat has no workspace row"});
  }
}

}  // namespace

// --- the generator ------------------------------------------------------------------

namespace {

EngineError engine_gone() { return EngineError::other("the engine is shutting down"); }

}  // namespace

// Holds the generator by shared pointer, so the mutex and the set outlive the destructor's use of
// them; the lock is released before that pointer goes. It cannot be copied, as a second mark would
// release the chat early.
struct TitleGenerator::InFlightMark {
  std::shared_ptr<TitleGenerator> generator;
  std::string chat_id;
  InFlightMark(std::shared_ptr<TitleGenerator> self, std::string chat)
      : generator(std::move(self)), chat_id(std::move(chat)) {}
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  ~InFlightMark() {
    std::lock_guard lock(generator->mutex_);
    if (auto it = generator->in_flight_.find(chat_id); it != generator->in_flight_.end())
      generator->in_flight_.erase(it);
  }
};

TitleGenerator::TitleGenerator(const std::shared_ptr<WorkspaceHost>& workspace,
                               const std::shared_ptr<HarnessRegistry>& registry, const std::shared_ptr<Repos>& repos)
    : workspace_(workspace), registry_(registry), repos_(repos), closing_(std::make_shared<harness::OnceSignal>()) {}

std::shared_ptr<TitleGenerator> TitleGenerator::create(std::shared_ptr<WorkspaceHost> workspace,
                                                       std::shared_ptr<HarnessRegistry> registry,
                                                       std::shared_ptr<Repos> repos) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared pointer from the start, because starting a task calls shared_from_this.
  return std::shared_ptr<TitleGenerator>(new TitleGenerator(workspace, registry, repos));
}

void TitleGenerator::maybe_generate(std::string chat_id, HarnessId harness, std::string request_text) {
  Runtime* runtime = Runtime::current();
  if (!runtime || closing_->fired()) return;
  {
    std::lock_guard lock(mutex_);
    // The insertion is both the test and the claim, under one lock, so of two threads that ask for
    // the same chat at once just one goes on.
    if (!in_flight_.insert(chat_id).second) return;
  }
  // The task gets its own shared pointer to the generator, which therefore lives until the task
  // has ended, even if the engine drops it first.
  asio::co_spawn(runtime->executor(),
                 title_task(shared_from_this(), std::move(chat_id), harness, std::move(request_text)), asio::detached);
}

void TitleGenerator::release_after_first_output(std::string chat_id, HarnessId harness, std::string request_text) {
  // Checked here as well, so that no release is logged on a thread where no task could start.
  if (!Runtime::current()) return;
  TAVIK_LOG_DEBUG(kFirstWord, "title: released", {"chat", chat_id});
  maybe_generate(std::move(chat_id), harness, std::move(request_text));
}

bool TitleGenerator::in_flight(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  return in_flight_.contains(chat_id);
}

// Fires the signal before it waits: the tasks counted below end early only because of it. The
// chats still in the set are the measure of what is running.
void TitleGenerator::shutdown() {
  closing_->fire();
  // A runtime thread waiting here could hold up the very tasks it waits for.
  if (Runtime::current()) return;
  constexpr auto kCheck = std::chrono::milliseconds(10);
  // Polls up to 500 times, 10 ms apart. The lock is let go before each sleep, since a finishing
  // task needs it to take its chat out of the set.
  for (auto waited = std::chrono::milliseconds(0); waited < kShutdownWait; waited += kCheck) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_.empty()) return;
    }
    std::this_thread::sleep_for(kCheck);
  }
}

// A static coroutine with `self` by value, so its frame owns the generator while `generate` runs
// as a plain member call. A failure ends here as a debug line.
TitleGenerator::Task<void> TitleGenerator::title_task(std::shared_ptr<TitleGenerator> self, std::string chat_id,
                                                      HarnessId harness, std::string request_text) {
  // Made first, so that a task dropped at any of its waits lets the chat go.
  const InFlightMark mark(self, chat_id);
  auto generating = self->generate(chat_id, harness, std::move(request_text));
  auto done = co_await std::move(generating);
  if (!done) TAVIK_LOG_DEBUG(kTarget, "chat auto-titling skipped", {"chat", chat_id}, {"error", done.error().display()});
  co_return;
}

// The row is read twice, before and after the model run, because that run can take over a minute.
// The title is written only after the branch step has finished.
TitleGenerator::Task<EngineResult<void>> TitleGenerator::generate(std::string chat_id, HarnessId harness,
                                                                  std::string request_text) {
  // Each step takes the service it needs and lets it go before it waits.
  proto::Chat chat;
  proto::TitleSettings settings;
  {
    auto workspace = workspace_.lock();
    auto registry = registry_.lock();
    if (!workspace || !registry) co_return std::unexpected(engine_gone());
    auto first = workspace->chat(chat_id);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // An error means the read failed, while an empty value means that the chat has no row.
    if (!*first) co_return std::unexpected(EngineError::other("chat has no workspace row"));
    chat = std::move(**first);
    if (!blank(chat.title)) co_return EngineResult<void>{};
    TAVIK_LOG_DEBUG(kFirstWord, "title: start", {"chat", chat_id});
    settings = registry->title_settings();
  }

  // The harness chosen for titles wins; otherwise the one passed in by the caller does the
  // titling.
  const HarnessId title_harness = settings.harness.value_or(harness);
  auto asking = run_title_model(title_harness, settings.model, request_text);
  std::optional<std::string> from_model = co_await std::move(asking);
  // Must come before the fallback: a stopped model run also returns none, and without this check a
  // chat would get its fallback title during shutdown.
  if (closing_->fired()) co_return std::unexpected(engine_gone());
  const std::string title = from_model ? std::move(*from_model) : titles::fallback_title(request_text);
  // A request without a single word to show gives no fallback. The chat stays untitled and this
  // counts as success.
  if (title.empty()) co_return EngineResult<void>{};

  // The person may have named the chat while the model ran.
  {
    auto workspace = workspace_.lock();
    if (!workspace) co_return std::unexpected(engine_gone());
    auto again = workspace->chat(chat_id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    // Takes the fresh folder and branch along with the title, as the branch step below compares
    // against them. If the row has gone meanwhile, the earlier copy serves and the rename at the
    // end reports the missing row.
    if (*again) chat = std::move(**again);
    if (!blank(chat.title)) co_return EngineResult<void>{};
  }

  // A cheap test that spares most other branches a trip to git; the exact comparison with the
  // folder's name is made in `follow_branch`.
  if (chat.cwd && chat.branch && chat.branch->starts_with(kBranchPrefix)) {
    // Captures copies and a weak pointer, since it runs on another thread and must not keep the
    // workspace alive while it is queued.
    auto follow = [weak = workspace_, chat_id, checkout = fs::path(*chat.cwd), recorded = *chat.branch, title] {
      if (auto workspace = weak.lock()) follow_branch(*workspace, chat_id, checkout, recorded, title);
    };
    if (Runtime* runtime = Runtime::current()) {
      auto following = Runtime::on_blocking_in(runtime->blocking_executor(), std::move(follow));
      co_await std::move(following);
    } else {
      // Without a current runtime there is no blocking pool to use, so git runs on this thread.
      follow();
    }
  }

  auto workspace = workspace_.lock();
  if (!workspace) co_return std::unexpected(engine_gone());
  auto renamed = workspace->rename_chat(chat_id, title);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  if (!*renamed) co_return std::unexpected(EngineError::other("chat has no workspace row"));
  TAVIK_LOG_INFO(kTarget, "chat auto-titled", {"chat", chat_id}, {"title", title});
  co_return EngineResult<void>{};
}

// None stands for every way of not getting a title: a service gone, no folder, a refused
// environment, a final error, the stop, or three attempts used up. The caller treats them alike,
// apart from the stop.
TitleGenerator::Task<std::optional<std::string>> TitleGenerator::run_title_model(HarnessId harness,
                                                                               std::optional<std::string> model,
                                                                               std::string request_text) {
  // The registry is held only while this waits on it.
  auto registry = registry_.lock();
  if (!registry) co_return std::nullopt;
  // Held until the last attempt is over: the harness's updater waits for it,
  // and a pending update is waited out before it is taken.
  auto leasing = registry->wait_for_gate(harness);
  const HarnessGate::Hold lease = co_await std::move(leasing);
  // Declared after the lease, so it is destroyed first: the folder is removed while the harness is
  // still held. All attempts share this folder.
  std::optional<ScratchFolder> folder = ScratchFolder::create();
  if (!folder) co_return std::nullopt;
  auto resolved = registry->resolve(harness);
  if (!resolved) {
    TAVIK_LOG_DEBUG(kTarget, "titling harness unavailable", {"error", resolved.error().display()});
    co_return std::nullopt;
  }
  // Let go before the runs begin, as they may last 30 seconds each; it is locked again briefly for
  // each attempt.
  registry.reset();
  const std::string prompt = titles::title_prompt(request_text);
  const std::string cwd = base::decode_utf8_lossy(folder->path().string());
  auto ex = co_await asio::this_coro::executor;

  for (int attempt = 1; attempt <= kAttempts && !closing_->fired(); ++attempt) {
    // Built anew for each attempt, because `titling_run` takes the request by move.
    proto::RunRequest request = titles::title_run_request(prompt, harness, model, cwd);
    registry = registry_.lock();
    if (!registry) co_return std::nullopt;
    const std::string no_chat;
    auto settling = registry->prepare_environment(harness, no_chat, request);
    // A value here is a refusal, not a success. It ends the attempts at once instead of being
    // retried.
    const std::optional<std::string> refused = co_await std::move(settling);
    registry.reset();
    if (refused) co_return std::nullopt;

    auto running = titles::titling_run(*resolved, std::move(request), closing_);
    auto finished = co_await async::within(std::move(running), kRunLimit);
    // A run past its limit becomes an ordinary failure with its own text, so it is logged and
    // retried like any other.
    harness::HarnessResult<std::string> outcome =
        finished ? std::move(*finished)
                 : harness::HarnessResult<std::string>(
                       std::unexpected(harness::HarnessError::other("title generation timed out")));
    // Checked before the outcome is looked at, so that a run stopped by shutdown is not logged as
    // a failed attempt.
    if (closing_->fired()) break;
    // Three ways on: an error is logged and may end the attempts, a usable title is returned, and
    // an answer that cleans to nothing, such as a bare "Title:", goes on to the next attempt
    // without a log line.
    if (!outcome) {
      const std::string error = outcome.error().display();
      TAVIK_LOG_WARN(kTarget, "automatic chat title generation attempt failed", {"attempt", attempt},
                     {"error", error});
      if (titles::is_non_retryable_title_error(error)) co_return std::nullopt;
    } else if (std::string title = titles::clean_title(*outcome); !title.empty()) {
      co_return title;
    }
    // Also guards the index below: attempt 3 would read kPauses[2], past the end of its two
    // entries.
    if (attempt == kAttempts) break;
    // Attempt 1 is followed by 250 ms and attempt 2 by 1000 ms. With three runs of 30 seconds that
    // makes 91.25 seconds at most, not counting the wait for the lease and the environment steps.
    asio::steady_timer pause(ex, kPauses[static_cast<std::size_t>(attempt - 1)]);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

// --- helpers --------------------------------------------------------------------------

namespace titles {

std::string title_prompt(std::string_view request_text) {
  std::string prompt = "Session request (JSON string):\n";
  // Written as a JSON string, so quotes and line breaks in the request are escaped and the text
  // keeps clear bounds within the prompt.
  json::append_string(prompt, request_text);
  return prompt;
}

proto::RunRequest title_run_request(std::string prompt, HarnessId harness, const std::optional<std::string>& model,
                                    std::string cwd) {
  proto::RunRequest request;
  request.prompt = std::move(prompt);
  request.harness = harness;
  request.model = model.value_or(std::string(TitleGenerator::kDefaultModel));
  request.cwd = std::move(cwd);
  request.sandbox = proto::SandboxLevel::ReadOnly;
  request.access = proto::AccessMode::FullAccess;
  return request;
}

// Reads events until one of them settles the result. Text pieces are gathered, event kinds not
// named below are passed over, and the first error, tool call, end of turn or stop decides.
asio::awaitable<harness::HarnessResult<std::string>> titling_run(std::shared_ptr<harness::Harness> harness,
                                                                 proto::RunRequest request,
                                                                 std::shared_ptr<harness::OnceSignal> stop) {
  using Result = harness::HarnessResult<std::string>;
  auto fail = [](std::string text) { return Result(std::unexpected(harness::HarnessError::other(std::move(text)))); };
  // Nothing is ever sent on the steering channel: its sender goes at once,
  // so the agent's session ends with its one turn.
  auto steering = async::make_channel<harness::SteerMessage>(1);
  { const auto unused = std::move(steering.first); }
  harness::RunContext context{std::move(steering.second), stop, harness::TurnControl(), no_input_answers};
  auto starting = harness->run_title(std::move(request), std::move(context));
  auto started = co_await std::move(starting);
  if (!started) co_return Result(std::unexpected(std::move(started.error())));
  harness::RunEvents events = std::move(*started);

  std::string text;
  std::optional<Result> result;
  while (!result) {
    // The stop ends the wait for the next event: an agent that does not
    // heed it is not waited for.
    auto receiving = events.recv();
    auto stopping = stop->wait();
    auto first = co_await async::first_of(std::move(receiving), std::move(stopping));
    // Index 1 is the stop and index 0 the next item, in the order given to `first_of`.
    if (first.index() == 1) {
      result = fail("title generation stopped");
      break;
    }
    std::optional<harness::RunItem>& item = std::get<0>(first);
    if (!item) {
      // Returns directly, without the drain below: the stream has already ended and there is
      // nothing left to read.
      co_return fail("title stream ended without completion");
    } else if (!*item) {
      result = Result(std::unexpected(std::move(item->error())));
    } else if (const auto* delta = std::get_if<AgentEvent::TextDelta>(&(*item)->value)) {
      text += delta->text;
    } else if (std::holds_alternative<AgentEvent::ToolCall>((*item)->value)) {
      // One tool call is enough to fail the run, even if text for a title has already come.
      result = fail("title generation attempted to use a tool");
    } else if (const auto* error = std::get_if<AgentEvent::Error>(&(*item)->value)) {
      result = fail("titling run error: " + error->message);
    } else if (const auto* done = std::get_if<AgentEvent::Done>(&(*item)->value)) {
      if (done->status == proto::DoneStatus::Completed) {
        // The gathered text may be moved out, because setting the result ends the loop.
        result = Result(std::move(text));
      } else {
        const std::string status = done->status == proto::DoneStatus::Interrupted ? "Interrupted" : "Errored";
        result = fail("titling run ended " + status + ": " + done->error.value_or(""));
      }
    }
  }
  if (stop->fired()) {
    // An agent that heeds the stop ends its stream soon after: its session
    // has let go once it has.
    auto draining = drain(events);
    // What the drain returns is not looked at: after two seconds the result goes back whether or
    // not the stream has ended.
    co_await async::within(std::move(draining), kDrainLimit);
  }
  co_return std::move(*result);
}

// A number sign is dropped at the start, where it marks a heading, but kept at the end, where it
// may belong to a name: `## "Port to C#"` becomes `Port to C#`. Text made of marks alone gives an
// empty view.
std::string_view trim_title_marks(std::string_view text) {
  constexpr std::string_view kMarks = "\t \"#'*_`";
  constexpr std::string_view kEndMarks = "\t \"'*_`";
  const auto start = text.find_first_not_of(kMarks);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  const auto end = text.find_last_not_of(kEndMarks);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// The whole text must be the label: "Session Title:" is one, "Title page" is not.
bool is_title_label(std::string_view text) {
  while (!text.empty() && (text.back() == ':' || text.back() == '.')) text.remove_suffix(1);
  const std::string lower = proto::unicode::ascii_lower(text);
  return lower == "title" || lower == "session title" || lower == "generate title" ||
         lower == "generate session title";
}

// For an answer of "Title:" followed by a line "Fix login", the first line leaves nothing after
// its label and is skipped, and the second is returned. "Title: Fix login" gives the same result
// from one line.
std::string clean_title(std::string_view text) {
  std::string_view rest = base::trim_white_space(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only a line that ended in a newline can still carry the carriage return of a CRLF pair; the
    // last line was trimmed with the whole text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // What the title shows is read without the characters it may not keep.
    const std::string shown = proto::unicode::display_text(line);
    line = trim_title_marks(base::trim_white_space(shown));
    std::string_view candidate = line;
    // The part before the colon is trimmed before the test, so "**Title**: Fix login" is
    // recognised too. With another word there, as in "Parser: fix crash", the line stays whole.
    if (const auto colon = line.find(':'); colon != std::string_view::npos &&
                                           is_title_label(trim_title_marks(line.substr(0, colon))))
      candidate = trim_title_marks(line.substr(colon + 1));
    if (candidate.empty() || is_title_label(candidate)) continue;
    return first_chars(candidate, kLongestTitle);
  }
  return {};
}

// The provider's own classification is asked first, then the text is searched for known fragments.
// One match anywhere is enough to end the attempts.
bool is_non_retryable_title_error(std::string_view error_text) {
  if (proto::provider_problem(error_text) == proto::ProviderProblem::NeedsSignIn) return true;
  // Fragments must be lower case, as they are looked for in the lowered text. The array's size
  // must match their number: an entry left out would become an empty fragment, which is found in
  // every text and would make every error final. The ones with a trailing space catch a bare code
  // in a sentence, as in "error 403 from server".
  constexpr std::array<std::string_view, 14> kFinal{
      "out of credits", "insufficient credits", "payment required",  "http 402",
      "status 402",     "(402)",                "402 ",              "forbidden",
      "http 403",       "status 403",           "(403)",             "403 ",
      "sign in to vessik", "create or join an organization"};
  const std::string lower = proto::unicode::ascii_lower(error_text);
  for (std::string_view fragment : kFinal)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

// Splitting at white space and joining with single blanks turns line breaks and runs of spaces
// into one blank. "please fix  the login bug on the settings page" gives "please fix the login bug
// on the", 31 characters and so uncut; longer words can be cut in the middle.
std::string fallback_title(std::string_view request_text) {
  const std::string shown = proto::unicode::display_text(request_text);
  const auto words = proto::unicode::split_white_space(shown);
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < kFallbackWords; ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return first_chars(joined, kLongestFallback);
}

}  // namespace titles
}  // namespace tavik::engine
