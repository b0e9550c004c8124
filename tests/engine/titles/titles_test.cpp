// Chat titles: the mock agent's title runs through an engine assembled on a
// real store, the branches of real git worktrees following the title, and a
// person's first message titling its chat. The real Codex, against a model
// provider on a loopback socket, titles a chat with the configured title
// model when CODEX_EXECUTABLE names it.

#include "engine/titles/titles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "engine/assembly/services.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/harness/gate.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/method_fixture.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/mock/mock_harness.hpp"
#include "platform/subprocess.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/model_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using proto::HarnessId;
using tavik::testing::eventually;
using tavik::testing::LogCapture;
using tavik::testing::ScopedEnv;
using testing::MethodFixture;

// What the mock's question script says first, as a title: its first line,
// cut to 60 characters. Its questions are answered with nothing.
constexpr std::string_view kQuestionTitle = "Before I wire the reconciliation path I need two decisions f";
// The slug for kQuestionTitle: lower case, spaces turned into hyphens, under `tavik/`. It stops
// after "two", at 48 characters, although the title goes on with "decisions f". A new title text
// needs a new slug here.
constexpr std::string_view kQuestionBranch = "tavik/before-i-wire-the-reconciliation-path-i-need-two";

// Thirteen words, so the fallback keeps only the first seven. Those come to 32 characters, under
// the 48-character cut, which makes the word limit the one that decides kFallback.
constexpr std::string_view kRequest = "please add a dark mode toggle to the settings page and test it";
constexpr std::string_view kFallback = "please add a dark mode toggle to";

// --- the text rules -----------------------------------------------------------------

TEST(CleanTitle, TakesTheFirstLineThatHoldsATitle) {
  struct Case {
    std::string output;
    std::string want;
  };
  // A line that is only a label, blank or only marks is passed over for the next one, and when no
  // line is left the result is empty. "Fix:" stays because "Fix" is no title label. The accented
  // row counts as é, t, é and a space, four characters in six bytes, so 56 of the 70 b's fit in
  // 60. In the row above it each stray lead byte counts as one character, 30 + 30.
  const Case cases[] = {
      {"Title: Fixing the build", "Fixing the build"},
      {"**Title:** Fix login redirect", "Fix login redirect"},
      {"Session title:\nFixing the build", "Fixing the build"},
      {"Title:\r\n\"Fixing the build\"\r\n", "Fixing the build"},
      {"  ## `Fix the flaky test` \n", "Fix the flaky test"},
      {"Fix: login redirect", "Fix: login redirect"},
      {"GENERATE SESSION TITLE.: Speed up search", "Speed up search"},
      {"Title\n\nGenerate title:\n  \n", ""},
      {"   \n\t\n", ""},
      {"", ""},
      {"\"\"\nReal one", "Real one"},
      // Number signs are marks at the start only.
      {"Issue #42#", "Issue #42#"},
      {std::string(100, 'x'), std::string(60, 'x')},
      // Cut by characters, not bytes.
      {std::string(30, 'a') + std::string(40, '\xC3') , std::string(30, 'a') + std::string(30, '\xC3')},
      {"\xC3\xA9t\xC3\xA9 " + std::string(70, 'b'), "\xC3\xA9t\xC3\xA9 " + std::string(56, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(titles::clean_title(c.output), c.want) << c.output;
}

TEST(CleanTitle, LabelsAndMarks) {
  // Labels match in any letter case, with or without colons or full stops after them.
  for (std::string_view label : {"title", "Title:", "session title.", "Generate Title:::", "generate session title"})
    EXPECT_TRUE(titles::is_title_label(label)) << label;
  // The whole text has to be the label: another word, text after the colon or a leading blank
  // makes it an ordinary line.
  for (std::string_view other : {"titles", "my title", "title: x", " title"})
    EXPECT_FALSE(titles::is_title_label(other)) << other;
  // Trimming from the end stops at the number sign, which is a mark only at the start, so "x#" is
  // left and the quote marks before it in the text stay inside the cut.
  EXPECT_EQ(titles::trim_title_marks("\t #'*_`x#'*_`\" "), "x#");
  EXPECT_EQ(titles::trim_title_marks("##"), "");
}

TEST(TitleErrors, SignInCreditsAndAccessAreNotRetried) {
  struct Case {
    std::string_view error;
    // True when trying again cannot help, so the title task should not spend another attempt on
    // it.
    bool final;
  };
  // Phrases match in any letter case and status numbers match as whole numbers: "error 403 denied"
  // is final, while "error 4030" is not, although it contains 403. Rate limits, timeouts and
  // server errors stay open to another attempt.
  const Case cases[] = {
      {"titling run error: Status 402 from the provider", true},
      {"unexpected status 401 Unauthorized", true},
      {"Payment Required", true},
      {"request FORBIDDEN by policy", true},
      {"error 403 denied", true},
      {"Sign in to Vessik to continue", true},
      {"Create or join an organization first", true},
      {"You are out of credits", true},
      {"title generation timed out", false},
      {"title generation attempted to use a tool", false},
      {"rate limit reached, try again", false},
      {"HTTP 500 internal error", false},
      {"error 4030", false},
  };
  for (const auto& c : cases) EXPECT_EQ(titles::is_non_retryable_title_error(c.error), c.final) << c.error;
}

TEST(FallbackTitle, FirstSevenWordsCutTo48Characters) {
  struct Case {
    std::string request;
    std::string want;
  };
  // Any run of blanks, tabs or line ends counts as one gap between words. The 80-letter word shows
  // the second limit: it is a single word, so only the cut to 48 characters shortens it.
  const Case cases[] = {
      {std::string(kRequest), std::string(kFallback)},
      {"  fix\t\tthe \n build  ", "fix the build"},
      {std::string(80, 'w'), std::string(48, 'w')},
      {"", ""},
      {" \n\t ", ""},
      {"one two three four five six seven eight", "one two three four five six seven"},
  };
  for (const auto& c : cases) EXPECT_EQ(titles::fallback_title(c.request), c.want) << c.request;
}

// A title is shown in the sidebar and written into the log: whatever the
// request or the title model wrote, it keeps no control character and
// nothing that reorders or hides the text around it.
TEST(TitleText, KeepsNoControlOrDirectionCharacters) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Only the escape byte of a colour sequence goes, so its printable rest, "[31m", stays. A
  // zero-width space is dropped without leaving a gap, while the next-line control U+0085 becomes
  // a blank. The NUL needs a string with an explicit length, since a plain literal would end
  // there. Some literals are split because a following letter such as b or e would be read as part
  // of the hex escape.
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m \x07" "bell " + std::string("\0nul", 4), "[31mred[0m bell nul"},
      {"\xE2\x80\xAE" "evil\xE2\x80\xAC title here", "evil title here"},
      {"zero\xE2\x80\x8Bwidth \xE2\x81\xA7isolated\xE2\x81\xA9", "zerowidth isolated"},
      {"\xEF\xBB\xBF" "bom\xC2\x85next", "bom next"},
      // Joiners hold emoji and scripts together: they stay.
      {"family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
      {"caf\xC3\xA9 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", "caf\xC3\xA9 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"},
  };
  // Both functions can share one expected text because each input is a single line of at most
  // seven words, shorter than either cut, with no label and no marks around it.
  for (const auto& c : cases) {
    EXPECT_EQ(titles::fallback_title(c.text), c.want) << c.text;
    EXPECT_EQ(titles::clean_title(c.text), c.want) << c.text;
  }
  // The label goes first, then the escape byte and the direction override, which leaves the
  // printable rest of the sequence.
  EXPECT_EQ(titles::clean_title("Title: \x1b[1m\xE2\x80\xAE"), "[1m");
  // A first line made up only of dropped characters counts as empty, so the next line gives the
  // title.
  EXPECT_EQ(titles::clean_title("\xE2\x80\xAE\x07\nReal one"), "Real one");
}

TEST(TitleRequest, ThePromptCarriesTheRequestAsAJsonString) {
  // The quotes and the line break are escaped, so the request stays one JSON string on the line
  // after the heading, whatever it holds.
  EXPECT_EQ(titles::title_prompt("say \"hi\"\nnow"), "Session request (JSON string):\n\"say \\\"hi\\\"\\nnow\"");
  auto request = titles::title_run_request("p", HarnessId::Mock, std::nullopt, "/tmp/x");
  EXPECT_EQ(request.prompt, "p");
  EXPECT_EQ(request.harness, HarnessId::Mock);
  // No model was given, so this is the default the request falls back to; the last check shows
  // that a given model replaces it.
  EXPECT_EQ(request.model, "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(request.cwd, "/tmp/x");
  EXPECT_EQ(request.sandbox, proto::SandboxLevel::ReadOnly);
  EXPECT_EQ(request.access, proto::AccessMode::FullAccess);
  // None of the optional settings may be set: a title run does not resume a session, plan or bring
  // MCP servers along.
  EXPECT_FALSE(request.reasoning || request.auto_approve || request.plan || request.resume || request.mcp);
  EXPECT_EQ(titles::title_run_request("p", HarnessId::Codex, "m", "/").model, "m");
}

// --- one title run of the mock --------------------------------------------------------

TEST(TitlingRun, CollectsTheTurnsTextOrTellsWhyItFailed) {
  auto mock = harness::mock::make_mock_harness();
  // A runtime of its own for each run, so that the environment changes
  // below while none runs.
  auto run = [&](std::string prompt) {
    // The working folder is only passed on here; the title task, not titling_run, makes the fresh
    // folder that the engine tests below look for.
    proto::RunRequest request = titles::title_run_request(std::move(prompt), HarnessId::Mock, std::nullopt, "/");
    auto rt = Runtime::create(2).value();
    // Nothing in this test fires the signal, so a run ends by itself, with its text or an error.
    return rt->block_on(titles::titling_run(mock, std::move(request), std::make_shared<harness::OnceSignal>()));
  };

  auto streamed = run("/stream 0");
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_TRUE(streamed->starts_with("Section 1. The invoice totals")) << *streamed;
  // The streamed text is longer than a title. titling_run returns it whole, and clean_title cuts
  // it to 60 characters, which end exactly after "before".
  EXPECT_EQ(titles::clean_title(*streamed), "Section 1. The invoice totals are summed per customer before");

  // An ordinary prompt starts the mock's default turn, which calls a tool, and that fails the run.
  auto tool = run("anything");
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().display(), "title generation attempted to use a tool");

  // The harness's own message is kept behind a fixed prefix, so the retry rules can still find a
  // status number or phrase in it.
  auto error = run("/error the provider said no");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(), "titling run error: the provider said no");

  // Questions of a title run are answered at once, with nothing.
  ScopedEnv question("TAVIK_MOCK_QUESTION", "1");
  // The same prompt as the tool case; only the variable makes the mock ask a question instead.
  auto asked = run("anything");
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(titles::clean_title(*asked), kQuestionTitle);
  // The mock writes this after its question is answered, so the result holds the text from both
  // sides of the question and not just the part before it.
  EXPECT_NE(asked->find("Locked in: **your defaults**"), std::string::npos) << *asked;
}

// --- the title task in an assembled engine --------------------------------------------

// A run environment that notes each request it prepares, and refuses them
// when told to.
class NotingEnvironment : public RunEnvironment {
 public:
  // Without a refusal each run is let through; with one, prepare gives that text as the reason.
  explicit NotingEnvironment(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  boost::asio::awaitable<std::optional<std::string>> prepare(HarnessId harness, std::string chat_id,
                                                             proto::RunRequest& request) override {
    std::lock_guard lock(mutex_);
    // The folder is looked at now because it is removed once the run is over. The request is
    // copied, so the tests can compare it after the engine has let go of its own.
    seen_.push_back({harness, chat_id, request, fs::is_directory(request.cwd) && fs::is_empty(request.cwd)});
    // An empty optional lets the run go on; a text refuses it. The lock is held to the end of the
    // coroutine, which is fine only while nothing is awaited in between.
    co_return refusal_;
  }
  boost::asio::awaitable<std::optional<std::string>> credential(HarnessId, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> plan_usage(HarnessId, std::string, std::vector<proto::AgentUsageWindow>,
                                          std::optional<std::string>) override {
    co_return;
  }

  struct Seen {
    HarnessId harness;
    std::string chat_id;
    proto::RunRequest request;
    // True when the run's folder existed and was empty at the moment of preparation.
    bool fresh_folder;
  };
  // Returns a copy taken under the lock, since prepare adds entries on the engine's threads while
  // a test reads from its own.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const std::optional<std::string> refusal_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// An engine on the mock harness with shortcuts to the services a title passes through. The tests
// check a title run by three traces: the chat's row, the log entries and the requests a
// NotingEnvironment saw.
class Titles : public ::testing::Test {
 protected:
  WorkspaceHost& workspace() { return *engine.services().workspace; }
  TitleGenerator& titles() { return *engine.services().titles; }
  HarnessRegistry& registry() { return *engine.services().harnesses; }

  // The parameters are joined as plain text without JSON escaping, so the id and the folder must
  // hold no quotes or backslashes.
  void create_chat(std::string_view id, const fs::path& cwd) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + cwd.string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  // The first value() unwraps the store's result and the second the optional row, so this may be
  // called only for a chat that has a row.
  proto::Chat row(std::string_view id) { return workspace().chat(id).value().value(); }
  std::string title(std::string_view id) { return row(id).title.value_or("<none>"); }

  // Blocks until the title work has ended and hands back its error, unlike start, which only
  // triggers it.
  EngineResult<void> generate(std::string_view id, std::string_view request) {
    return engine.runtime().block_on(titles().generate(std::string(id), HarnessId::Mock, std::string(request)));
  }
  // `maybe_generate` called from a task of the engine's runtime, as the
  // sessions engine calls it.
  void start(std::string_view id, std::string_view request) {
    // The chat and text are passed as parameters, so the coroutine owns its copies and can move
    // them on. The call returns once the trigger has been made, not when the title is done; tests
    // then poll in_flight or the log.
    engine.runtime().block_on([](TitleGenerator& t, std::string chat, std::string text) -> Task<void> {
      t.maybe_generate(std::move(chat), HarnessId::Mock, std::move(text));
      co_return;
    }(titles(), std::string(id), std::string(request)));
  }
  // Counts by chat as well as message, because several tests put more than one chat through the
  // same engine. Each comparison adds 0 or 1.
  std::size_t logged(std::string_view message, std::string_view chat) {
    std::size_t n = 0;
    for (const auto& e : logs.with_message(message)) n += e.field("chat") == chat;
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the log capture is there before
  // the engine starts and still there while it stops. Moving it below the engine would lose the
  // entries at both ends.
  LogCapture logs;
  tavik::testing::TempDir cwd;
  MethodFixture engine;
};

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// The mock's turns ask their question first, which a title run answers at
// once with nothing: the turn then writes kQuestionTitle.
class TitlesAsked : protected tavik::testing::EnvFirst, public Titles {
 protected:
  // EnvFirst has to stay the first base: bases are built in the order they are listed, and Titles
  // holds the engine as a member.
  TitlesAsked() : EnvFirst({{"TAVIK_MOCK_QUESTION", "1"}}) {}
};

// Each step of the mock's turn takes a second.
class SlowTitles : protected tavik::testing::EnvFirst, public Titles {
 protected:
  // The delay keeps the first attempt running long enough for the test to shut the generator down
  // in the middle of it.
  SlowTitles() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "1000"}}) {}
};

TEST_F(TitlesAsked, AChatWithATitleIsLeftAloneWithoutAModelRun) {
  create_chat("c1", cwd.path());
  ASSERT_TRUE(workspace().rename_chat("c1", "Named").value());
  auto environment = std::make_shared<NotingEnvironment>();
  registry().set_run_environment(0, environment);

  // Leaving the chat alone counts as success, so the checks below, not this result, show that no
  // run took place.
  ASSERT_TRUE(generate("c1", kRequest));
  EXPECT_EQ(title("c1"), "Named");
  EXPECT_TRUE(environment->seen().empty());
  EXPECT_EQ(logged("title: start", "c1"), 0u);

  // A title of blanks counts as none.
  create_chat("c2", cwd.path());
  ASSERT_TRUE(workspace().rename_chat("c2", "  \t").value());
  ASSERT_TRUE(generate("c2", kRequest));
  EXPECT_EQ(title("c2"), kQuestionTitle);
}

TEST_F(TitlesAsked, AModelTitleIsWrittenToTheChat) {
  create_chat("c1", cwd.path());
  auto environment = std::make_shared<NotingEnvironment>();
  registry().set_run_environment(0, environment);

  ASSERT_TRUE(generate("c1", kRequest));
  EXPECT_EQ(title("c1"), kQuestionTitle);
  ASSERT_EQ(logs.with_message("chat auto-titled").size(), 1u);
  // The entry carries the cleaned title as it was stored, not the model's whole output.
  EXPECT_EQ(logs.with_message("chat auto-titled")[0].field("title"), kQuestionTitle);
  EXPECT_EQ(logs.with_message("chat auto-titled")[0].target, "tavik_engine::titles");
  EXPECT_EQ(logged("title: start", "c1"), 1u);

  // The run was prepared as a title run, in a fresh folder of its own that
  // is gone afterwards; no chat is named to the environment.
  auto seen = environment->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].harness, HarnessId::Mock);
  EXPECT_EQ(seen[0].chat_id, "");
  // The whole request is compared. Its folder is taken from the request itself, because the name
  // is chosen during the run and cannot be known here.
  EXPECT_EQ(seen[0].request, titles::title_run_request(titles::title_prompt(kRequest), HarnessId::Mock,
                                                       std::nullopt, seen[0].request.cwd));
  EXPECT_TRUE(seen[0].fresh_folder);
  EXPECT_FALSE(fs::exists(seen[0].request.cwd));
}

TEST_F(Titles, ThreeFailedAttemptsFallBackToThePromptsFirstWords) {
  // The mock's default turn calls a tool, which no title run may do.
  create_chat("c1", cwd.path());
  // Failed attempts are not an error for the caller: generate succeeds with the fallback title,
  // and the failures show up only in the log.
  ASSERT_TRUE(generate("c1", kRequest));
  EXPECT_EQ(title("c1"), kFallback);
  auto failed = logs.with_message("automatic chat title generation attempt failed");
  // The tool error may be retried, so all three attempts are used, numbered from 1.
  ASSERT_EQ(failed.size(), 3u);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(failed[i].field("error"), "title generation attempted to use a tool");
    EXPECT_EQ(failed[i].level, base::LogLevel::Warn);
  }

  // A request with no words gives no title at all.
  create_chat("c2", cwd.path());
  ASSERT_TRUE(generate("c2", "  "));
  // The fallback of a blank request is empty, and an empty title is not written, so the chat's
  // title stays unset.
  EXPECT_EQ(title("c2"), "<none>");
}

TEST_F(Titles, ARefusedPreparationFallsBackWithoutAnAttempt) {
  create_chat("c1", cwd.path());
  auto environment = std::make_shared<NotingEnvironment>("no logins here");
  registry().set_run_environment(0, environment);
  ASSERT_TRUE(generate("c1", kRequest));
  EXPECT_EQ(title("c1"), kFallback);
  // A refusal is not retried: the environment is asked once, where failing attempts are made three
  // times.
  EXPECT_EQ(environment->seen().size(), 1u);
  EXPECT_TRUE(logs.with_message("automatic chat title generation attempt failed").empty());
  // The folder is made before the environment is asked, so it has to be removed on this path as
  // well.
  EXPECT_FALSE(fs::exists(environment->seen()[0].request.cwd));
}

TEST_F(Titles, AChatWithoutARowIsSkipped) {
  auto missing = generate("nobody", kRequest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "chat has no workspace row");

  // Through the task, the failure is only noted.
  start("nobody", kRequest);
  // The task has no caller to give its error to, so the log is the only place to see it.
  ASSERT_TRUE(eventually([&] { return logged("chat auto-titling skipped", "nobody") == 1; }));
  EXPECT_EQ(logs.with_message("chat auto-titling skipped")[0].field("error"), "chat has no workspace row");
  EXPECT_TRUE(eventually([&] { return !titles().in_flight("nobody"); }));
}

TEST_F(TitlesAsked, OneTaskPerChatAtATimeAndATitleGivenMeanwhileWins) {
  create_chat("c1", cwd.path());
  // The harness's updater holds its gate: the task waits for it.
  auto update = engine.runtime().block_on(registry().gate(HarnessId::Mock)->write());
  start("c1", kRequest);
  start("c1", kRequest);
  // No polling is needed: the chat is marked before the trigger returns. That mark is what turns
  // the second start away.
  EXPECT_TRUE(titles().in_flight("c1"));
  // The entry is written before the task waits for the gate, so it can appear while the test still
  // holds the gate.
  ASSERT_TRUE(eventually([&] { return logged("title: start", "c1") == 1; }));

  // The person names the chat while the title is made.
  ASSERT_TRUE(workspace().rename_chat("c1", "Mine").value());
  update.release();
  ASSERT_TRUE(eventually([&] { return !titles().in_flight("c1"); }));
  // The model's title is ready only after the rename, and it is dropped because the chat has a
  // title by then.
  EXPECT_EQ(title("c1"), "Mine");
  // Still one start for two triggers: the second was dropped, not put in a queue.
  EXPECT_EQ(logged("title: start", "c1"), 1u);
  EXPECT_TRUE(logs.with_message("chat auto-titled").empty());

  // A later trigger finds the title and does nothing.
  start("c1", kRequest);
  ASSERT_TRUE(eventually([&] { return !titles().in_flight("c1"); }));
  EXPECT_EQ(logged("title: start", "c1"), 1u);
}

TEST_F(TitlesAsked, AChatDeletedWhileItsTitleIsMadeIsNotReportedTitled) {
  create_chat("c1", cwd.path());
  auto update = engine.runtime().block_on(registry().gate(HarnessId::Mock)->write());
  start("c1", kRequest);
  ASSERT_TRUE(eventually([&] { return logged("title: start", "c1") == 1; }));
  // The row existed when the task began, so this reaches the missing row at the moment of writing,
  // not at the check at the start.
  ASSERT_TRUE(workspace().delete_chat("c1").value());
  update.release();
  ASSERT_TRUE(eventually([&] { return logged("chat auto-titling skipped", "c1") == 1; }));
  EXPECT_EQ(logs.with_message("chat auto-titling skipped")[0].field("error"), "chat has no workspace row");
  // The title was made but had no row to go to, so the success entry must not appear.
  EXPECT_TRUE(logs.with_message("chat auto-titled").empty());
  EXPECT_TRUE(eventually([&] { return !titles().in_flight("c1"); }));
}

TEST_F(TitlesAsked, ATriggerReleasedOffTheRuntimeTitlesNothing) {
  create_chat("c1", cwd.path());
  // These calls come from the test's own thread, outside the engine's runtime, so neither may
  // start a task or log a release.
  titles().release_after_first_output("c1", HarnessId::Mock, std::string(kRequest));
  titles().maybe_generate("c1", HarnessId::Mock, std::string(kRequest));
  EXPECT_FALSE(titles().in_flight("c1"));
  EXPECT_EQ(logged("title: released", "c1"), 0u);

  // The same release from a task on the runtime does take effect.
  engine.runtime().block_on([](TitleGenerator& t) -> Task<void> {
    t.release_after_first_output("c1", HarnessId::Mock, std::string(kRequest));
    co_return;
  }(titles()));
  ASSERT_EQ(logged("title: released", "c1"), 1u);
  EXPECT_EQ(logs.with_message("title: released")[0].target, "first_word");
  ASSERT_TRUE(eventually([&] { return !titles().in_flight("c1"); }));
  EXPECT_EQ(title("c1"), kQuestionTitle);
}

// The first attempt is still running when the engine goes.
TEST_F(SlowTitles, ShuttingDownStopsTheTitleRunsAndStartsNoMore) {
  create_chat("c1", cwd.path());
  start("c1", kRequest);
  ASSERT_TRUE(eventually([&] { return logged("title: start", "c1") == 1; }));
  // The checks after this do not poll, so shutdown may return only when the task has ended, its
  // mark is cleared and its log entry is written.
  titles().shutdown();
  EXPECT_FALSE(titles().in_flight("c1"));
  EXPECT_EQ(title("c1"), "<none>");
  // A stopped attempt does not count as a failed one: it is neither logged as such nor followed by
  // the fallback title.
  EXPECT_TRUE(logs.with_message("automatic chat title generation attempt failed").empty());
  ASSERT_EQ(logged("chat auto-titling skipped", "c1"), 1u);
  EXPECT_EQ(logs.with_message("chat auto-titling skipped")[0].field("error"), "the engine is shutting down");

  // A trigger after shutdown is ignored: no mark is set and no further start is logged.
  start("c1", kRequest);
  EXPECT_FALSE(titles().in_flight("c1"));
  EXPECT_EQ(logged("title: start", "c1"), 1u);
}

// --- a worktree's branch follows the title -------------------------------------------

// A repository with one commit, and a worktree of it at `folder` on
// `branch`.
class Worktree {
 public:
  // The empty commit comes before the worktree because the new branch needs a commit to point to.
  // The name and email are passed on the command line, so the commit works on a machine with no
  // git identity set up.
  Worktree(std::string_view folder, std::string_view branch) {
    git(dir_.path(), {"init", "-q", "-b", "main", "repo"});
    git(repo(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"});
    git(repo(), {"worktree", "add", "-q", "-b", std::string(branch), (dir_.path() / folder).string()});
    path_ = dir_.path() / folder;
  }
  fs::path repo() const { return dir_.path() / "repo"; }
  const fs::path& path() const { return path_; }
  // Asks git each time, so it shows the branch really checked out and not the one given to the
  // constructor.
  std::string branch() const { return repos::current_branch(path_).value(); }
  // Runs in the repository or in the worktree, whichever is given; a failure is reported with
  // git's error text.
  static void git(const fs::path& in, std::vector<std::string> args) {
    auto out = platform::run_program("git", args, in);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : "git did not start");
  }

 private:
  // Holds both the repository and its worktree, so they are removed together.
  tavik::testing::TempDir dir_;
  fs::path path_;
};

TEST_F(TitlesAsked, AnAutomaticWorktreeBranchFollowsTheTitle) {
  struct Case {
    std::string name;
    std::string folder;
    std::string branch;
    std::vector<std::string> taken;  // branches made before the title
    std::string moved_to;            // the checkout's branch afterwards; "<hash>" for the clash suffix
    std::string recorded;            // the chat's branch afterwards
    bool rename_failed = false;
  };
  const std::string clash = std::string(kQuestionBranch) + "-<hash>";
  // A branch follows the title only when it is `tavik/` plus the folder's name. "own name" matches
  // the folder but has another prefix; "not its folder" has the prefix but another folder. When
  // the title's branch is taken, a name with a suffix is tried, and when that is taken too, the
  // old branch stays.
  const std::vector<Case> cases = {
      {"renamed", "calm-river", "tavik/calm-river", {}, std::string(kQuestionBranch), std::string(kQuestionBranch)},
      {"name taken", "calm-river", "tavik/calm-river", {std::string(kQuestionBranch)}, clash, clash},
      {"both taken",
       "calm-river",
       "tavik/calm-river",
       {std::string(kQuestionBranch), "<clash>"},
       "tavik/calm-river",
       "tavik/calm-river",
       true},
      {"own name", "cool-onyx", "feature/cool-onyx", {}, "feature/cool-onyx", "feature/cool-onyx"},
      {"not its folder", "elsewhere", "tavik/calm-river", {}, "tavik/calm-river", "tavik/calm-river"},
  };
  // All cases share one engine, so each needs a chat id of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worktree tree(c.folder, c.branch);
    // The suffix is a hyphen and the first six hex digits of the SHA-256 of the worktree's path.
    // The path is a new temporary one for each case, so the table can only hold placeholders for
    // it.
    const std::string suffix = "-" + base::sha256_hex(tree.path().string()).substr(0, 6);
    // "<clash>" stands for the whole suffixed branch name, while "-<hash>", seven characters, is
    // replaced inside a name. Other names pass through unchanged.
    auto expand = [&](std::string name) {
      if (name == "<clash>") return std::string(kQuestionBranch) + suffix;
      if (auto at = name.find("-<hash>"); at != std::string::npos) name.replace(at, 7, suffix);
      return name;
    };
    // Made in the main repository: a worktree shares its branches, so the names are taken for the
    // worktree too.
    for (const auto& taken : c.taken) Worktree::git(tree.repo(), {"branch", expand(taken)});
    const std::string chat = "c" + std::to_string(++n);
    create_chat(chat, tree.path());
    ASSERT_TRUE(workspace().set_chat_branch(chat, c.branch).value());

    ASSERT_TRUE(generate(chat, kRequest));
    // The title is the same in each case: a branch that cannot be renamed does not hold it back.
    EXPECT_EQ(title(chat), kQuestionTitle);
    EXPECT_EQ(tree.branch(), expand(c.moved_to));
    EXPECT_EQ(row(chat).branch, expand(c.recorded));
    const auto failed = logs.with_message("automatic worktree branch rename failed");
    EXPECT_EQ(logged("automatic worktree branch rename failed", chat), c.rename_failed ? 1u : 0u);
    if (c.rename_failed) {
      // The error names the suffixed branch, the last one tried. back() picks this case's entry,
      // since the log holds those of the whole test.
      EXPECT_EQ(failed.back().field("error"), "Branch already exists: " + std::string(kQuestionBranch) + suffix);
    }
  }
}

TEST_F(TitlesAsked, AWorktreeMovedToAnotherBranchHasThatBranchRecorded) {
  Worktree tree("calm-river", "tavik/calm-river");
  // Now the checkout and the branch recorded for the chat differ, as after a switch by hand.
  Worktree::git(tree.path(), {"checkout", "-q", "-b", "tavik/by-hand"});
  create_chat("c1", tree.path());
  ASSERT_TRUE(workspace().set_chat_branch("c1", "tavik/calm-river").value());

  ASSERT_TRUE(generate("c1", kRequest));
  // The branch chosen by hand is not renamed to match the title, even though it starts with
  // `tavik/`; only the chat's record catches up with it.
  EXPECT_EQ(tree.branch(), "tavik/by-hand");
  EXPECT_EQ(row("c1").branch, "tavik/by-hand");
  EXPECT_EQ(title("c1"), kQuestionTitle);

  // A folder git cannot read: the title is set all the same.
  create_chat("c2", cwd.path() / "gone");
  ASSERT_TRUE(workspace().set_chat_branch("c2", "tavik/gone").value());
  ASSERT_TRUE(generate("c2", kRequest));
  EXPECT_EQ(title("c2"), kQuestionTitle);
  // With no branch to read, the recorded one is left as it was.
  EXPECT_EQ(row("c2").branch, "tavik/gone");
  EXPECT_EQ(logged("automatic worktree branch rename failed", "c2"), 1u);
}

// --- a person's first message titles the chat -----------------------------------------

TEST_F(Titles, APersonsFirstMessageTitlesTheChat) {
  create_chat("c1", cwd.path());
  auto reply = engine.call("QueueMessage", R"({"chatId":"c1","text":")" + std::string(kRequest) + R"("})");
  ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
  // The title runs on the mock as well, whose default turn calls a tool, so its attempts fail and
  // the request's first words become the title.
  ASSERT_TRUE(eventually([&] { return title("c1") == kFallback; })) << title("c1");
  EXPECT_EQ(logged("title: released", "c1"), 1u);
  EXPECT_TRUE(eventually([&] { return !titles().in_flight("c1"); }));

  // A run that fails before any output leaves its chat without a title.
  create_chat("c2", cwd.path());
  reply = engine.call("QueueMessage", R"({"chatId":"c2","text":"/error nothing to say"})");
  // The message itself contains "error", so only the start of the reply tells a refusal from an
  // accepted message.
  ASSERT_FALSE(reply.starts_with("error:")) << reply;
  // The status may not be there yet right after queueing, so a missing one means to keep waiting.
  ASSERT_TRUE(eventually([&] {
    auto status = engine.services().sessions->session_status("c2");
    return status && status->status == proto::SessionStatus::Errored;
  }));
  EXPECT_FALSE(titles().in_flight("c2"));
  EXPECT_EQ(title("c2"), "<none>");
  // The title waits for the chat's first output. This run had none, so the title task was never
  // released.
  EXPECT_EQ(logged("title: released", "c2"), 0u);
}

// --- the real Codex with the configured title model ----------------------------------

TEST(TitlesCodex, TheConfiguredTitleHarnessAndModelTitleTheChat) {
  const char* exe = std::getenv("CODEX_EXECUTABLE");
  if (!exe || !fs::exists(exe)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
  // Set before the provider's and the engine's threads start.
  tavik::testing::TempDir home;
  fs::create_directories(home.path() / "codex-home");
  // A Codex home of its own keeps the settings and logins of the person running the test out of
  // it.
  ScopedEnv codex_home("CODEX_HOME", (home.path() / "codex-home").string());
  tavik::testing::ModelProvider provider;
  provider.start();
  // The provider is set for the whole process and the first one set stays, so the next check skips
  // the test when another got there before.
  harness::codex::use_provider(provider.base_url(), "/bin/echo", {"test-token"});
  if (harness::codex::provider_overrides() !=
      harness::codex::provider_override_texts(provider.base_url(), "/bin/echo", {"test-token"}))
    GTEST_SKIP() << "another provider was set in this process first (each test runs alone under ctest)";
  MethodFixture engine;

  ASSERT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex","model":"title-model-x"})"),
            R"({"harness":"codex","model":"title-model-x"})");
  // The chat's own harness is the mock, so a title from Codex can come only from the title
  // settings above.
  const std::string params = R"({"op":"createChat","chatId":"c1","deviceId":")" + engine.services().device_id +
                             R"(","cwd":")" + home.path().string() +
                             R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
  ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})");

  // The chat runs on the mock; its title comes from Codex.
  auto done = engine.runtime().block_on(
      engine.services().titles->generate("c1", HarnessId::Mock, "[[title]] name this chat"));
  ASSERT_TRUE(done) << done.error().display();
  // The fallback would have been the request's own words, so this text shows that the title came
  // from the model's answer.
  EXPECT_EQ(engine.services().workspace->chat("c1").value()->title, "Mock Session Title");
  auto asked = provider.requests_to("/responses");
  ASSERT_FALSE(asked.empty());
  // The first request already names the configured model, so it was not reached only after a
  // failed try with another.
  EXPECT_NE(asked.front().body.find("\"title-model-x\""), std::string::npos) << asked.front().body;
  EXPECT_NE(asked.front().body.find("Session request (JSON string):"), std::string::npos);
}

}  // namespace
}  // namespace tavik::engine
