/*
 * Checks how a codex app server is configured, launched and greeted. The first tests compare plain
 * results: command-line overrides, initialize parameters, MCP server entries, and the instructions
 * read from configuration text. The DeveloperInstructions fixture adds a project and a home folder
 * on disk, to see which file wins under which trust. The AppServerLaunch fixture starts child
 * processes, either shell scripts that log what they receive or the program named by
 * CODEX_EXECUTABLE. Where a launch succeeds, the handshake runs next, and the child is then
 * terminated or seen to be reaped already.
 */
#include "harness/codex/app_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "base/file.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/executable.hpp"
#include "harness/process/process.hpp"
#include "support/eventually.hpp"
#include "support/json_text.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::text;

// Parent folders are made first, so nested paths such as .codex/config.toml need no preparation.
// An existing file is truncated, which lets a test call this again to replace a configuration. The
// stream is a temporary and closes at the end of its statement, so the content can be read right
// afterwards.
void write(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(CodexProvider, OverrideTextsAreCompactWithJsonStrings) {
  auto texts = provider_override_texts("https://x.test/a\"b\\c/api/inference/v1", "/opt/engine bin/tavik-engine",
                                       {"access-token"});
  // The first text selects the provider by name and the second defines it. In the second, the
  // quote and the backslash of the URL come out escaped, while the blank in the command path needs
  // nothing beyond the surrounding quotes.
  EXPECT_EQ(texts[0], R"(model_provider="vessik")");
  EXPECT_EQ(texts[1],
            R"(model_providers.vessik={name="Vessik",base_url="https://x.test/a\"b\\c/api/inference/v1",)"
            R"(wire_api="responses",auth={command="/opt/engine bin/tavik-engine",args=["access-token"],)"
            R"(refresh_interval_ms=20000}})");
  // A command path that is not UTF-8 is written with replacement characters.
  auto odd = provider_override_texts("u", std::string("/opt/\xff/e"), {});
  // The byte FF can't occur in UTF-8 and turns into EF BF BD, the encoding of U+FFFD. An empty
  // argument list is still written, as args=[].
  EXPECT_NE(odd[1].find("command=\"/opt/\xEF\xBF\xBD/e\",args=[]"), std::string::npos) << odd[1];
}

TEST(CodexProvider, CommandLineCarriesTheFirstProviderAndTheCatalogue) {
  // The slot is process-wide: this is the only test that sets it.
  const std::filesystem::path catalog = "/data/dir/vessik-model-catalog-00.json";
  // The slot stays filled when the test is repeated within one process, so the arguments without a
  // provider are checked only while it is still empty.
  if (!provider_overrides()) {
    EXPECT_EQ(app_server_args(std::nullopt), std::vector<std::string>{"app-server"});
    EXPECT_EQ(app_server_args(catalog),
              (std::vector<std::string>{"app-server", "-c", R"(model_catalog_json="/data/dir/vessik-model-catalog-00.json")"}));
  }
  use_provider("https://first.test/api/inference/v1", "/e/tavik-engine", {"access-token"});
  // The second call must change nothing: the expected texts below are built from the first URL,
  // command and arguments.
  use_provider("https://second.test/api/inference/v1", "/e/other", {"x"});
  const auto want = provider_override_texts("https://first.test/api/inference/v1", "/e/tavik-engine", {"access-token"});
  ASSERT_TRUE(provider_overrides());
  EXPECT_EQ(*provider_overrides(), want);
  // Each override gets its own -c, with the two provider texts ahead of the catalogue.
  EXPECT_EQ(app_server_args(catalog),
            (std::vector<std::string>{"app-server", "-c", want[0], "-c", want[1], "-c",
                                      R"(model_catalog_json="/data/dir/vessik-model-catalog-00.json")"}));
}

TEST(CodexInitialize, ParamsWithAndWithoutOptOuts) {
  EXPECT_EQ(text(initialize_params(true)),
            R"({"clientInfo":{"name":"tavik-native","title":"Tavik","version":"0.0.8"},)"
            R"("capabilities":{"experimentalApi":true,)"
            R"("optOutNotificationMethods":["turn/diff/updated","item/fileChange/outputDelta"]}})");
  // Without opt-outs the key is left out altogether; it is not sent as an empty list.
  EXPECT_EQ(text(initialize_params(false)),
            R"({"clientInfo":{"name":"tavik-native","title":"Tavik","version":"0.0.8"},)"
            R"("capabilities":{"experimentalApi":true}})");
}

// Keeps the entries in their given order, so the comparisons below also fix the order. Values are
// rendered as JSON, which is why strings appear in quotes and numbers do not.
std::vector<std::string> entry_texts(const ConfigEntries& entries) {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries) out.push_back(key + "=" + text(value));
  return out;
}

TEST(CodexMcpOverrides, CommandAndHttpServers) {
  proto::McpServer docs;
  docs.name = "docs";
  docs.command = "/usr/bin/docs-mcp";
  auto entries = codex_mcp_overrides(docs);
  ASSERT_TRUE(entries);
  // The server sets neither args nor env, yet both are written out as empty values.
  EXPECT_EQ(entry_texts(*entries),
            (std::vector<std::string>{R"(mcp_servers.docs.command="/usr/bin/docs-mcp")", "mcp_servers.docs.args=[]",
                                      "mcp_servers.docs.env={}",
                                      R"(mcp_servers.docs.default_tools_approval_mode="approve")",
                                      "mcp_servers.docs.tool_timeout_sec=3720",
                                      "mcp_servers.docs.startup_timeout_sec=30"}));

  proto::McpServer tavik;
  tavik.name = "tavik_engine-1";
  // With http set, the command and the environment leave no trace in the entries: the url and the
  // headers take their place. The expected header text has "Authorization" ahead of "x-b",
  // although they are given here the other way round.
  tavik.command = "ignored";
  tavik.env = {{"Z", "1"}, {"A", "2"}};
  tavik.http = proto::McpHttp{"http://127.0.0.1:9/mcp", {{"x-b", "2"}, {"Authorization", "Bearer t"}}};
  entries = codex_mcp_overrides(tavik);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entry_texts(*entries),
            (std::vector<std::string>{R"(mcp_servers.tavik_engine-1.url="http://127.0.0.1:9/mcp")",
                                      R"(mcp_servers.tavik_engine-1.http_headers={"Authorization":"Bearer t","x-b":"2"})",
                                      R"(mcp_servers.tavik_engine-1.default_tools_approval_mode="approve")",
                                      "mcp_servers.tavik_engine-1.tool_timeout_sec=3720",
                                      "mcp_servers.tavik_engine-1.startup_timeout_sec=30"}));
}

TEST(CodexMcpOverrides, NamesOutsideTheSafeSetAreRefused) {
  const std::string too_long(65, 'a');
  // The name becomes one part of a dotted key such as mcp_servers.docs.command, so a dot, blank,
  // quote or bracket in it would change how the key reads. The last name has 65 characters, one
  // more than the longest accepted below.
  for (std::string name : {std::string(""), std::string("a.b"), std::string("a b"), std::string("x\"]"),
                           std::string("na\xc3\xafve"), too_long}) {
    proto::McpServer s;
    s.name = name;
    s.command = "c";
    auto entries = codex_mcp_overrides(s);
    ASSERT_FALSE(entries) << name;
    EXPECT_EQ(entries.error().kind, HarnessError::Kind::Protocol);
  }
  EXPECT_TRUE(valid_mcp_server_name(std::string(64, 'Z')));
  EXPECT_TRUE(valid_mcp_server_name("a_b-9"));
}

TEST(CodexServiceTier, OnlyATextOtherThanDefault) {
  struct Case {
    std::string_view options;
    std::optional<std::string> want;
  };
  // Only a string other than "default" gives a tier. The number 3, an empty object and a foreign
  // key all give none, without an error.
  const Case cases[] = {
      {R"({"serviceTier":"flex"})", "flex"},
      {R"({"serviceTier":"default"})", std::nullopt},
      {R"({"serviceTier":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":"flex"})", std::nullopt},
  };
  for (const Case& c : cases) {
    proto::RunRequest r;
    r.model_options = testing::value(c.options);
    EXPECT_EQ(service_tier(r), c.want) << c.options;
  }
}

TEST(CodexConfigReader, DeveloperInstructionsBeforeTheFirstTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"developer_instructions = \"be brief\"\n", "be brief"},
      {"model = \"x\"\n# note\ndeveloper_instructions=\"a\\\"b\\\\c\\nd\\te\"", "a\"b\\c\nd\te"},
      {"developer_instructions = \"\"\"\nline one\nline two\"\"\"", "line one\nline two"},
      {"developer_instructions = \"\"\"\r\nline\"\"\"", "line"},
      {"developer_instructions = '''\nraw \\n text'''", "raw \\n text"},
      {"developer_instructions = 'a\\nb'", "a\\nb"},
      {"developer_instructions = \"\\u0041\"", "u0041"},
      {"developer_instructions = \"\"\"one \\\n    two\"\"\"", "one two"},
      {"developer_instructions = \"keep\\\nbreak\"", "keep\nbreak"},
      {"developer_instructions = \"\"", ""},
      {"[features]\ndeveloper_instructions = \"under a table\"", std::nullopt},
      {"\"developer_instructions\" = \"quoted key\"", std::nullopt},
      {"developer_instructions = 42\n", std::nullopt},
      {"other = \"\"\"\n[not a table]\n\"\"\"\ndeveloper_instructions = 'after'", "after"},
      {"developer_instructions = \"never ends", std::nullopt},
      {"other = 'open\ndeveloper_instructions = \"x\"", std::nullopt},
      {"developer_instructions\n= \"x\"", std::nullopt},
      {"  developer_instructions\t=\t'tabs'  # trailing", "tabs"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(developer_instructions_in(c.text), c.want) << c.text;
}

TEST(CodexConfigReader, UnreadableOrNonUtf8FilesGiveNothing) {
  TempDir temp;
  EXPECT_EQ(config_developer_instructions(temp / "missing.toml"), std::nullopt);
  // The lone byte E9 is é in Latin-1 but an unfinished sequence in UTF-8, so the file yields
  // nothing. The same word written with C3 A9 further down comes through unchanged.
  write(temp / "latin1.toml", "developer_instructions = \"caf\xe9\"");
  EXPECT_EQ(config_developer_instructions(temp / "latin1.toml"), std::nullopt);
  write(temp / "ok.toml", "developer_instructions = \"caf\xc3\xa9\"");
  EXPECT_EQ(config_developer_instructions(temp / "ok.toml"), "caf\xc3\xa9");
}

// Gives each test a project folder and a codex home under one temporary directory. The home
// reaches the code through CODEX_HOME in the run's environment, so the configuration of whoever
// runs the tests stays out of it. Tests call trust or write to set up the files and then compare
// what compose returns.
class DeveloperInstructions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(home_);
  }
  proto::RunRequest request(std::optional<std::string> instructions) const {
    proto::RunRequest r;
    r.cwd = project_.string();
    r.developer_instructions = std::move(instructions);
    return r;
  }
  // Replaces the whole config.toml, so the latest call alone decides which path is trusted. The
  // instructions stand above the projects table because the reader looks no further than the first
  // table header.
  void trust(std::string_view level, const std::filesystem::path& path) {
    write(home_ / "config.toml", "developer_instructions = \"from the person\"\n\n[projects.\"" + path.string() +
                                     "\"]\ntrust_level = \"" + std::string(level) + "\"\n");
  }
  std::optional<std::string> compose(const proto::RunRequest& r) {
    return compose_developer_instructions(r, RunEnv{{"CODEX_HOME", home_.string()}});
  }

  // Has to be declared before the two paths below: members are initialised in declaration order,
  // and both are built from it.
  TempDir temp_;
  std::filesystem::path project_ = temp_ / "project";
  std::filesystem::path home_ = temp_ / "codex-home";
};

TEST_F(DeveloperInstructions, NoneWithoutInstructionsOfTheRequest) {
  trust("trusted", project_);
  // The person's file does hold instructions here, but without any from the request nothing is
  // composed. Text made of blanks alone counts as none.
  EXPECT_EQ(compose(request(std::nullopt)), std::nullopt);
  EXPECT_EQ(compose(request(" \n\t ")), std::nullopt);
}

TEST_F(DeveloperInstructions, ProjectFileCountsOnlyForATrustedProject) {
  // The blanks around the text show that each part is trimmed before the parts are joined with an
  // empty line between them.
  write(project_ / ".codex" / "config.toml", "developer_instructions = '  from the project  '");

  // The project file already exists at this point; the trust level alone keeps it out, and the
  // person's text is used instead.
  trust("untrusted", project_);
  EXPECT_EQ(compose(request("  run tests  ")), "from the person\n\nrun tests");

  trust("trusted", project_);
  EXPECT_EQ(compose(request("  run tests  ")), "from the project\n\nrun tests");

  // Trust given under the project's path with a trailing slash, or to the
  // repository it lies in, counts too.
  trust("trusted", project_.string() + "/");
  EXPECT_EQ(compose(request("x")), "from the project\n\nx");
  // An empty .git folder is enough to make the temporary directory the repository that the project
  // lies in.
  std::filesystem::create_directories(temp_ / ".git");
  trust("trusted", temp_.path());
  EXPECT_EQ(compose(request("x")), "from the project\n\nx");

  // Another project's trust does not.
  trust("trusted", temp_ / "elsewhere");
  EXPECT_EQ(compose(request("x")), "from the person\n\nx");
}

TEST_F(DeveloperInstructions, EmptyProjectValueShadowsThePersonsFile) {
  trust("trusted", project_);
  // An empty value still counts as found: it hides the person's text and adds nothing itself, so
  // the result is "mine" with no empty lines in front.
  write(project_ / ".codex" / "config.toml", "developer_instructions = \"\"");
  EXPECT_EQ(compose(request("mine")), "mine");
}

TEST_F(DeveloperInstructions, PersonsFileUnderATableIsIgnored) {
  write(home_ / "config.toml", "[profile]\ndeveloper_instructions = \"hidden\"");
  EXPECT_EQ(compose(request("mine")), "mine");
}

TEST_F(DeveloperInstructions, HomeComesFromTheRunOrFromCodexHome) {
  write(temp_ / "other-home" / "config.toml", "developer_instructions = 'from CODEX_HOME'");
  ScopedEnv env("CODEX_HOME", (temp_ / "other-home").string());
  // A CODEX_HOME of blanks in the run's environment is treated like a missing one, and the
  // variable of the engine's own process is used.
  EXPECT_EQ(compose_developer_instructions(request("mine"), RunEnv{{"CODEX_HOME", "  "}}), "from CODEX_HOME\n\nmine");
  EXPECT_EQ(compose_developer_instructions(request("mine"), RunEnv{}), "from CODEX_HOME\n\nmine");
  // Blanks only matter for telling whether the value is empty: a value with other characters is
  // taken as it stands, with its outer blanks kept.
  EXPECT_EQ(run_codex_home(RunEnv{{"CODEX_HOME", " /x "}}), std::filesystem::path(" /x "));
}

TEST_F(DeveloperInstructions, MalformedConfigurationTrustsNothing) {
  write(project_ / ".codex" / "config.toml", "developer_instructions = 'from the project'");
  // The broken header comes last, after a trust entry that would otherwise count. The person's
  // instructions are still found, since they stand before the first table, but the project gains
  // no trust from a file that is malformed further down.
  write(home_ / "config.toml", "developer_instructions = 'person'\n[projects.\"" + project_.string() +
                                   "\"]\ntrust_level = \"trusted\"\n[[[broken");
  EXPECT_EQ(compose(request("x")), "person\n\nx");
}

TEST(CodexStderrTail, LinesAreMaskedTrimmedCutAndBounded) {
  StderrTail tail;
  add_stderr_line(tail, "   ");
  add_stderr_line(tail, "");
  EXPECT_TRUE(tail.lines.empty());
  add_stderr_line(tail, "  ERROR: refused Authorization: Bearer sk-secret-value  ");
  ASSERT_EQ(tail.lines.size(), 1u);
  EXPECT_EQ(tail.lines.back().find("sk-secret-value"), std::string::npos) << tail.lines.back();
  EXPECT_TRUE(tail.lines.back().starts_with("ERROR: refused Authorization:")) << tail.lines.back();

  // The cut counts characters, not bytes: 700 of these two-byte letters make 1400 bytes. A cut at
  // 700 bytes would keep just 350 of them.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";  // é: 2 bytes each
  add_stderr_line(tail, wide);
  EXPECT_EQ(tail.lines.back(), wide.substr(0, 1400));  // 700 characters
  add_stderr_line(tail, std::string(1000, 'x'));
  EXPECT_EQ(tail.lines.back(), std::string(700, 'x'));

  // The tail holds three lines so far, and five more make eight. Six are kept, so the two oldest
  // drop out and the line of x characters moves to the front.
  for (int i = 0; i < 5; ++i) add_stderr_line(tail, "line " + std::to_string(i));
  ASSERT_EQ(tail.lines.size(), 6u);
  EXPECT_EQ(tail.lines.front(), std::string(700, 'x'));
  EXPECT_EQ(tail.lines.back(), "line 4");
}

using tavik::testing::CacheDir;

// Splits cmdline or environ, whose entries end in a zero byte. The result is empty when the file
// can't be read and also while it has no content yet, so callers may have to ask again.
std::vector<std::string> proc_list(pid_t pid, std::string_view what) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/" + std::string(what));
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  std::istringstream in(*text);
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// Signal 0 delivers nothing and merely checks that the process exists. An ended child that has not
// been reaped still exists in this sense, so false for a child means that it was reaped as well.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// The execute permission is what lets the launch start the file directly, through its #! line.
void write_script(const std::filesystem::path& path, std::string_view body) {
  write(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The launches below skip the login-shell capture: the engine's own
// environment is all they need.
class AppServerLaunch : public ::testing::Test {
 protected:
  // Comes first because the data directory below is a path inside it.
  testing::TempDir dir_;
  ScopedEnv no_login_shell_{"TAVIK_NO_LOGIN_SHELL", "1"};
  ScopedEnv data_dir_{"TAVIK_DATA_DIR", (dir_ / "data").string()};
  // Declared last and therefore destroyed first, while the directory and the environment settings
  // above still stand.
  testing::Runtime rt_;
};

TEST_F(AppServerLaunch, MissingWorkingDirectoryOrExecutable) {
  proto::RunRequest r;
  // Both the folder and the executable are missing in this first launch, and the error names the
  // folder: the working directory is checked first.
  r.cwd = (dir_ / "gone").string();
  auto launched = spawn_app_server(rt_.executor(), dir_ / "no-codex", r, {});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().display(), "io: working directory " + r.cwd + " does not exist");
  EXPECT_EQ(launched.error().kind, HarnessError::Kind::Io);

  r.cwd = dir_.path().string();
  launched = spawn_app_server(rt_.executor(), dir_ / "no-codex", r, {});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().display(),
            "harness binary not found: " + (dir_ / "no-codex").string() + " (version unknown)");
}

TEST_F(AppServerLaunch, RefusedInitializeIsAskedOnceMoreWithoutOptOuts) {
  // The script logs each line it reads and answers only initialize, copying the request's id into
  // the reply. Its counter n makes the first answer an error and later ones a success. The
  // initialized notification is logged and gets no reply.
  write_script(dir_ / "fake-codex", R"(n=0
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$FAKE_LOG"
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  case "$line" in
    *'"method":"initialize"'*)
      n=$((n+1))
      if [ "$n" = 1 ]; then printf '{"id":%s,"error":{"code":-32600,"message":"not yet"}}\n' "$id"
      else printf '{"id":%s,"result":{}}\n' "$id"; fi;;
  esac
done
)");
  proto::RunRequest r;
  auto server = spawn_app_server(rt_.executor(), dir_ / "fake-codex", r, {{"FAKE_LOG", (dir_ / "log").string()}});
  ASSERT_TRUE(server) << server.error().display();
  auto ready = rt_.run(initialize_app_server(*server, std::chrono::seconds(3)));
  ASSERT_TRUE(ready) << ready.error().display();
  // The notification is written after the answer: wait for it to arrive.
  std::vector<std::string> lines;
  // Waits up to 500 times 10 ms, about 5 seconds. The log is read from the start each time, so the
  // lines are cleared before they are collected again.
  for (int i = 0; i < 500 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(base::read_file(dir_ / "log").value_or(""));
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The three lines are the refused request with opt-outs, the second request without them, and
  // the notification, which carries no id because no answer is expected.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("optOutNotificationMethods"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("method":"initialize")"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("optOutNotificationMethods"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("method":"initialized")"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find(R"("id")"), std::string::npos) << lines[2];
  // The script goes on reading until its input closes, so the child is ended here explicitly.
  rt_.run(process::terminate_child(server->child, std::chrono::seconds(3)));
}

TEST_F(AppServerLaunch, AppServerThatDiesIsNotAskedAgainAndIsStopped) {
  // Reading one line first makes sure that the request has arrived and is logged before the script
  // exits without an answer.
  write_script(dir_ / "fake-codex", R"(IFS= read -r line; printf '%s\n' "$line" >> "$FAKE_LOG"
printf 'fatal: no provider token=abc123\n' >&2
exit 3
)");
  proto::RunRequest r;
  auto server = spawn_app_server(rt_.executor(), dir_ / "fake-codex", r, {{"FAKE_LOG", (dir_ / "log").string()}});
  ASSERT_TRUE(server) << server.error().display();
  auto ready = rt_.run(initialize_app_server(*server, std::chrono::seconds(3)));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().display(), "harness protocol error: initialize: app-server exited before responding");
  EXPECT_EQ(server->child.id(), std::nullopt);  // stopped and reaped
  // A single logged line shows that no second initialize was sent. Only an error answer leads to
  // another attempt, as in the test above; an exit does not.
  std::istringstream in(base::read_file(dir_ / "log").value_or(""));
  std::size_t count = 0;
  for (std::string l; std::getline(in, l);) ++count;
  EXPECT_EQ(count, 1u);

  // The stderr reader ends with the stream, its line masked in the tail.
  EXPECT_TRUE(rt_.run(notified_within(server->stderr_done, std::chrono::seconds(5))));
  // The tail is shared with the task that reads stderr, so its lines are looked at under the
  // mutex.
  std::lock_guard lock(server->stderr_tail->mutex);
  ASSERT_EQ(server->stderr_tail->lines.size(), 1u);
  EXPECT_EQ(server->stderr_tail->lines[0].find("abc123"), std::string::npos);
  EXPECT_TRUE(server->stderr_tail->lines[0].starts_with("fatal: no provider token=")) << server->stderr_tail->lines[0];
}

TEST_F(AppServerLaunch, RealCodexStartsWithItsOverridesAndAnswersTheHandshake) {
  const char* codex = std::getenv("CODEX_EXECUTABLE");
  if (!codex || !std::filesystem::is_regular_file(codex)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
  ScopedEnv env("CODEX_EXECUTABLE", codex);
  auto executable = usable_executable(std::nullopt);  // passes the version check
  ASSERT_TRUE(executable) << executable.error().display();

  CacheDir home;
  std::filesystem::create_directories(home / "codex-home");
  std::filesystem::create_directories(home / "work");
  proto::RunRequest r;
  r.cwd = (home / "work").string();
  const RunEnv run_env{{"CODEX_HOME", (home / "codex-home").string()}, {"NO_COLOR", "1"}, {"RUST_BACKTRACE", "0"}};
  auto server = spawn_app_server(rt_.executor(), *executable, r, run_env);
  ASSERT_TRUE(server) << server.error().display();
  // Noted now because the child gives up its id once it is reaped, and the last check still needs
  // the number.
  const pid_t pid = server->child.pid();

  // The spawn returns once the child has started its program, but the
  // kernel publishes the new program's arguments a moment later.
  std::vector<std::string> args;
  // The condition also stores what it read, so args holds the full list for the checks below once
  // the wait succeeds.
  ASSERT_TRUE(tavik::testing::eventually([&] { return !(args = proc_list(pid, "cmdline")).empty(); }));
  // Four is the least: the program, app-server, -c and the catalogue. Another test in the same
  // process may have set a provider, which adds arguments in the middle, so the catalogue is
  // looked up from the end.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], executable->string());
  EXPECT_EQ(args[1], "app-server");
  const auto catalog = dir_ / "data" / catalog_file_name();
  EXPECT_EQ(args[args.size() - 2], "-c");
  EXPECT_EQ(args.back(), "model_catalog_json=\"" + catalog.string() + "\"");
  // The launch itself has to put the catalogue into the data directory; nothing in this test
  // writes it.
  EXPECT_EQ(base::read_file(catalog).value_or(""), catalog_text());
  const auto environ = proc_list(pid, "environ");
  EXPECT_NE(std::ranges::find(environ, "CODEX_HOME=" + (home / "codex-home").string()), environ.end());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), home / "work");

  auto ready = rt_.run(initialize_app_server(*server, std::chrono::seconds(3)), std::chrono::seconds(40));
  ASSERT_TRUE(ready) << ready.error().display();
  // The app server counts itself initialised now.
  auto again = rt_.run(server->client.request("initialize", initialize_params(false)), std::chrono::seconds(30));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("Already initialized"), std::string::npos) << again.error().text;

  rt_.run(process::terminate_child(server->child, std::chrono::seconds(3)));
  EXPECT_FALSE(running(pid));
}

}  // namespace
}  // namespace tavik::harness::codex
