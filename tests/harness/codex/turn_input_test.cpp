/*
 * Checks how a run request becomes a Codex turn: approval and sandbox settings, model and effort,
 * skills, slash commands, and the permission profiles that hide a data folder. The turn tests
 * compare JSON text, so the order of keys counts. The profile tests build real folders, register
 * them with keep_unreadable, and only then ask for the overrides, which take the folder from that
 * registration. The helpers before them model how a profile key is read, as a glob or as a path,
 * and decide which files each key hides.
 */
#include "harness/codex/turn_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness/codex/app_server.hpp"
#include "kept_from_sandboxes.hpp"
#include "proto/invocation.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

using testing::text;

// Goes through proto::Invocation rather than spelling the link out, so the tests follow its link
// format.
std::string skill_link(std::string name, std::string path) {
  return proto::Invocation{proto::Invocation::Skill{std::move(name), std::move(path), std::nullopt}}.link();
}

std::string command_link(std::string name) { return proto::Invocation{proto::Invocation::Command{std::move(name)}}.link(); }

// An empty access is a case of its own: the approval table below expects it to act like full
// access.
proto::RunRequest request_with(std::optional<proto::AccessMode> access, bool auto_approve = false) {
  proto::RunRequest r;
  r.prompt = "hi";
  r.access = access;
  r.auto_approve = auto_approve;
  return r;
}

// Empty defaults describe a thread that reported no model or effort, so values can then come only
// from the request.
TurnState turn_state(std::string thread_id, bool title_run = false, std::string thread_model = "",
                     std::optional<std::string> thread_effort = std::nullopt, bool collaboration = false) {
  TurnState s;
  s.thread_id = std::move(thread_id);
  s.title_run = title_run;
  s.thread_model = std::move(thread_model);
  s.thread_effort = std::move(thread_effort);
  s.collaboration = collaboration;
  return s;
}

TEST(CodexTurnInput, EffortNames) {
  using enum proto::ReasoningLevel;
  // Several levels share a name: Minimal is sent as "low", and both Ultracode and Ultrathink as
  // "xhigh".
  const std::pair<proto::ReasoningLevel, std::string_view> cases[] = {
      {Minimal, "low"}, {Low, "low"},     {Medium, "medium"},    {High, "high"},        {Xhigh, "xhigh"},
      {Max, "max"},     {Ultra, "ultra"}, {Ultracode, "xhigh"}, {Ultrathink, "xhigh"},
  };
  for (auto [level, want] : cases) EXPECT_EQ(effort_name(level), want) << static_cast<int>(level);
}

TEST(CodexTurnInput, ApprovalSettingsFollowAccessAutoApprovalAndTitleRuns) {
  using enum proto::AccessMode;
  struct Case {
    std::optional<proto::AccessMode> access;
    bool auto_approve;
    bool title_run;
    std::string_view want;  // the approval keys of the turn request
  };
  // A title run outweighs auto approval, which outweighs the access mode. Supervised with auto
  // approval gets full access, but FullAccess with auto approval in a title run is still
  // read-only. The reviewer key appears only where the policy is not "never".
  const Case cases[] = {
      {Supervised, false, false,
       R"("approvalPolicy":"untrusted","sandboxPolicy":{"type":"readOnly"},"approvalsReviewer":"user")"},
      {AutoAcceptEdits, false, false,
       R"("approvalPolicy":"untrusted","sandboxPolicy":{"type":"workspaceWrite","networkAccess":true},"approvalsReviewer":"user")"},
      {Auto, false, false,
       R"("approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":true},"approvalsReviewer":"auto_review")"},
      {FullAccess, false, false, R"("approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"})"},
      {std::nullopt, false, false, R"("approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"})"},
      {Supervised, true, false, R"("approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"})"},
      {FullAccess, true, true, R"("approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"})"},
      {Auto, false, true, R"("approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"})"},
  };
  for (const Case& c : cases) {
    TurnState state = turn_state("t1", c.title_run);
    const std::string params = text(turn_start_params(state, request_with(c.access, c.auto_approve), "hi"));
    // The whole request is compared, so an extra or misplaced key fails too. A title run ends
    // after the approval keys, without "summary".
    const std::string want = std::string(R"({"threadId":"t1","input":[{"type":"text","text":"hi"}],)") +
                             std::string(c.want) + (c.title_run ? "}" : R"(,"summary":"auto"})");
    EXPECT_EQ(params, want);
  }
}

TEST(CodexTurnInput, TurnCarriesModelEffortAndServiceTierInOrder) {
  proto::RunRequest r = request_with(proto::AccessMode::FullAccess);
  r.model = "openai/gpt-6-luna";
  r.reasoning = proto::ReasoningLevel::Ultrathink;
  r.model_options = testing::value(R"({"serviceTier":"flex"})");
  TurnState state = turn_state("t1");
  EXPECT_EQ(text(turn_start_params(state, r, "go")),
            R"({"threadId":"t1","input":[{"type":"text","text":"go"}],"approvalPolicy":"never",)"
            R"("sandboxPolicy":{"type":"dangerFullAccess"},"summary":"auto","model":"openai/gpt-6-luna",)"
            R"("effort":"xhigh","serviceTier":"flex"})");

  // With no effort in the request or the thread, the key is left out rather than sent as null. The
  // service tier "default" is left out as well.
  r.reasoning = std::nullopt;
  r.model_options = testing::value(R"({"serviceTier":"default"})");
  const std::string plain = text(turn_start_params(state, r, "go"));
  EXPECT_EQ(plain.find("effort"), std::string::npos);
  EXPECT_EQ(plain.find("serviceTier"), std::string::npos);
  EXPECT_EQ(plain.find("collaborationMode"), std::string::npos);
}

TEST(CodexTurnInput, CollaborationModeStaysOnceThreadUsedPlanMode) {
  proto::RunRequest r = request_with(proto::AccessMode::FullAccess);
  r.plan = true;
  r.reasoning = proto::ReasoningLevel::Minimal;
  // The thread has its own model and effort, which stand in wherever the request names none.
  TurnState state = turn_state("t1", false, "z-ai/glm-5.3", "high");

  // The call also changes the state: it notes that the thread has used plan mode, and the second
  // request below relies on that.
  auto first = turn_start_params(state, r, "plan it");
  EXPECT_TRUE(state.collaboration);
  // The model comes from the thread, as the request has none, but the request's Minimal, sent as
  // "low", beats the thread's "high".
  EXPECT_EQ(text(json::Value::copy_of(*first->find("collaborationMode"))),
            R"({"mode":"plan","settings":{"model":"z-ai/glm-5.3","reasoning_effort":"low","developer_instructions":null}})");

  // Plan off: the mode is named again, as "default", with the thread's effort.
  r.plan = false;
  r.reasoning = std::nullopt;
  // Now the other way round: the request's model replaces the thread's, while the effort falls
  // back to "high".
  r.model = "openai/gpt-6-luna";
  auto second = turn_start_params(state, r, "do it");
  EXPECT_EQ(text(json::Value::copy_of(*second->find("collaborationMode"))),
            R"({"mode":"default","settings":{"model":"openai/gpt-6-luna","reasoning_effort":"high","developer_instructions":null}})");

  // A thread that reported plan mode when it opened counts as having used it.
  TurnState reported = turn_state("t2", false, "m", std::nullopt, true);
  EXPECT_NE(turn_start_params(reported, request_with(std::nullopt), "x")->find("collaborationMode"), nullptr);
  TurnState never = turn_state("t3", false, "m");
  EXPECT_EQ(turn_start_params(never, request_with(std::nullopt), "x")->find("collaborationMode"), nullptr);
}

TEST(CodexTurnInput, CollaborationModeWithoutAnyModelIsLeftOutWithAWarning) {
  testing::LogCapture logs;
  proto::RunRequest r = request_with(std::nullopt);
  r.plan = true;
  // Neither the request nor the thread names a model, and the mode's settings need one.
  TurnState state = turn_state("t1");
  auto params = turn_start_params(state, r, "x");
  // Only this key is missing; the turn's parameters are still built, so the run goes on without a
  // mode change.
  EXPECT_EQ(params->find("collaborationMode"), nullptr);
  auto warned = logs.with_message("no model to name the collaboration mode with; leaving it unchanged");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "tavik_harness::codex");
  EXPECT_EQ(warned[0].level, base::LogLevel::Warn);
}

TEST(CodexTurnInput, CollaborationModeWithoutEffortSendsNull) {
  EXPECT_EQ(text(collaboration_mode(false, "m", std::nullopt)),
            R"({"mode":"default","settings":{"model":"m","reasoning_effort":null,"developer_instructions":null}})");
}

TEST(CodexTurnInput, PromptInputListsEachSkillFileOnceAfterTheText) {
  const std::string docs = skill_link("docs", "/skills/docs/SKILL.md");
  const std::string prompt = "use " + docs + " and " + docs + " and " + skill_link("native", "harness-skill:native") +
                             " and " + skill_link("docs", "/other/SKILL.md") + " " + command_link("review");
  const auto items = prompt_input(prompt);
  // Five links give three items: the text and two skill files. Repeats are judged by path, so
  // "docs" under another path is listed again. The native skill has no file path and the command
  // is no skill, so neither adds an item.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(items->items()[0].find("type")->as_string(), "text");
  EXPECT_EQ(items->items()[0].find("text")->as_string(), proto::invocation_prompt(prompt));
  EXPECT_EQ(json::to_text(items->items()[1]), R"({"type":"skill","name":"docs","path":"/skills/docs/SKILL.md"})");
  EXPECT_EQ(json::to_text(items->items()[2]), R"({"type":"skill","name":"docs","path":"/other/SKILL.md"})");

  EXPECT_EQ(text(prompt_input("plain")), R"([{"type":"text","text":"plain"}])");
}

TEST(CodexTurnInput, SlashCommandsBecomeRequestsOrRefusals) {
  const std::string skill = skill_link("docs", "/skills/docs/SKILL.md");
  struct Case {
    std::string prompt;
    std::string want;  // "none", "refused: <message>", or "<method> <params>"
  };
  // Names are case-sensitive, so "/Status" is ordinary text, as is an unknown name such as
  // "/deploy". Text after "/review" is trimmed at both ends before it becomes the instructions.
  // The last row shows that an unmapped command is refused as such before its skill selections are
  // looked at.
  const Case cases[] = {
      {"/compact", R"(thread/compact/start {"threadId":"T"})"},
      {"  /compact  ", R"(thread/compact/start {"threadId":"T"})"},
      {command_link("compact"), R"(thread/compact/start {"threadId":"T"})"},
      {"/compact now please", "refused: /compact takes no arguments; send other text separately"},
      {"/review", R"(review/start {"threadId":"T","delivery":"inline","target":{"type":"uncommittedChanges"}})"},
      {"/review  focus on errors \n",
       R"(review/start {"threadId":"T","delivery":"inline","target":{"type":"custom","instructions":"focus on errors"}})"},
      {"/compact " + skill, "refused: Codex commands cannot include skill selections; send them in a separate prompt"},
      {"/review " + skill, "refused: Codex commands cannot include skill selections; send them in a separate prompt"},
      {"/status", "refused: /status is not mapped in Tavik's Codex integration. Available commands: /compact and /review."},
      {"/permissions x", "refused: /permissions is not mapped in Tavik's Codex integration. Available commands: "
                         "/compact and /review."},
      {"/Status", "none"},
      {"/deploy now", "none"},
      {"hello /compact", "none"},
      {"     /compact", "none"},  // indented too far: not a command
      {"/status " + skill, "refused: /status is not mapped in Tavik's Codex integration. Available commands: "
                           "/compact and /review."},
  };
  for (const Case& c : cases) {
    // There are three outcomes: an error refuses the prompt, an empty optional leaves it as
    // ordinary text, and a value is the request to send instead.
    auto outcome = command_request(c.prompt, "T");
    std::string got;
    if (!outcome)
      got = "refused: " + outcome.error().text;
    else if (!*outcome)
      got = "none";
    else
      got = (*outcome)->method + " " + text((*outcome)->params);
    EXPECT_EQ(got, c.want) << c.prompt;
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind, HarnessError::Kind::Protocol);
    }
  }
}

TEST(CodexTurnInput, RunCheckRefusesCommandsThatCannotRun) {
  struct Case {
    std::string prompt;
    bool resume;
    bool attachment;
    std::string want;  // "ok" or the refusal
  };
  // For "/compact" the missing conversation is reported before the attachment, as the second row
  // has both problems. Attachments are refused for commands only; "hello" may carry one.
  const Case cases[] = {
      {"/compact", false, false, "/compact needs an existing Codex conversation"},
      {"/compact", false, true, "/compact needs an existing Codex conversation"},
      {"/compact", true, true, "Codex commands cannot include attachments; send them in a separate prompt"},
      {"/compact", true, false, "ok"},
      {"/review", false, false, "ok"},
      {"/review", false, true, "Codex commands cannot include attachments; send them in a separate prompt"},
      {"/clear", true, false, "/clear is not mapped in Tavik's Codex integration. Available commands: /compact and /review."},
      {"hello", false, true, "ok"},
  };
  for (const Case& c : cases) {
    proto::RunRequest r;
    r.prompt = c.prompt;
    if (c.resume) r.resume = "thread-1";
    if (c.attachment) r.attachments = {"upload-1"};
    auto checked = check_run_command(r);
    EXPECT_EQ(checked ? "ok" : checked.error().text, c.want) << c.prompt << " " << c.resume << c.attachment;
  }
}

}  // namespace
}  // namespace tavik::harness::codex

namespace tavik::harness::codex {
namespace {

// A key of a permission profile as Codex reads it: one holding "*", "?",
// "[" or "]" is a glob ("**" any depth, "*" and "?" within one name,
// "[...]" and "[!...]" classes, "{a,b}" choices) that hides the files it
// matches; any other is a path that hides itself and all inside it.
bool glob_matches(std::string_view glob, std::string_view path);

// `glob` with its first "{...}" choice taken each way.
std::vector<std::string> choices(std::string_view glob) {
  // Splits only the outermost braces. For "d{a,b{c,d}}e" it returns "dae" and "db{c,d}e", and
  // glob_matches calls it again for the inner pair.
  std::size_t depth = 0;
  std::size_t open = std::string_view::npos;
  bool in_class = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (in_class) {
      // A "]" directly after "[" or "[!" is a member of the class and does not close it. Looking
      // back two places stays in range, because inside a class a "!" has at least the "[" before
      // it.
      if (c == ']' && !(glob[i - 1] == '[' || (glob[i - 1] == '!' && glob[i - 2] == '['))) in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
    } else if (c == '{') {
      // Only the outermost brace sets the start; deeper ones just raise the depth, so that their
      // closing braces are not taken for the end.
      if (depth++ == 0) open = i;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      std::vector<std::string> out;
      std::size_t start = open + 1;
      std::size_t inner = 0;
      // The second scan has to skip classes as well, or a comma in "[,]" would split a choice.
      bool cls = false;
      for (std::size_t j = open + 1; j <= i; ++j) {
        const char d = glob[j];
        if (cls) {
          if (d == ']' && !(glob[j - 1] == '[' || (glob[j - 1] == '!' && glob[j - 2] == '['))) cls = false;
          continue;
        }
        if (d == '[') cls = true;
        else if (d == '{') ++inner;
        else if (d == '}' && inner > 0) --inner;
        else if ((d == ',' && inner == 0) || j == i) {
          // Reached at a comma outside inner braces and at the closing brace, which ends the last
          // choice. A single choice counts too: "d{a}" becomes "da", so a folder really named
          // "d{a}" is not matched by its own name as a glob.
          out.push_back(std::string(glob.substr(0, open)) + std::string(glob.substr(start, j - start)) +
                        std::string(glob.substr(i + 1)));
          start = j + 1;
        }
      }
      return out;
    }
  }
  // With no complete pair of braces the text comes back unchanged, which glob_matches takes as the
  // sign that nothing is left to expand.
  return {std::string(glob)};
}

bool match_here(std::string_view g, std::string_view p) {
  // The glob must use up the whole path; a match of only its beginning does not count.
  if (g.empty()) return p.empty();
  if (g.starts_with("**")) {
    // Tries every split from nothing to the whole rest, slashes included, so "**" can span
    // folders. It has to be tested before the single "*", which would otherwise take the first
    // star.
    for (std::size_t i = 0; i <= p.size(); ++i)
      if (match_here(g.substr(2), p.substr(i))) return true;
    return false;
  }
  if (g[0] == '*') {
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (match_here(g.substr(1), p.substr(i))) return true;
      if (i < p.size() && p[i] == '/') break;
    }
    return false;
  }
  // This comes after the stars because they can match nothing, while everything below needs a
  // character.
  if (p.empty()) return false;
  if (g[0] == '?') return p[0] != '/' && match_here(g.substr(1), p.substr(1));
  if (g[0] == '[') {
    std::size_t i = 1;
    const bool negated = i < g.size() && g[i] == '!';
    if (negated) ++i;
    bool hit = false;
    // The first flag lets a leading "]" count as a member. Members are compared one by one, so a
    // "-" is an ordinary character here, not a range.
    for (bool first = true; i < g.size() && (first || g[i] != ']'); ++i, first = false) hit = hit || g[i] == p[0];
    // A class that is never closed matches nothing.
    if (i >= g.size()) return false;
    // For "[!a]" and "b", hit is false and negated is true; they differ, so the class matches. A
    // slash is refused even by a negated class, which keeps the match within one name.
    return p[0] != '/' && hit != negated && match_here(g.substr(i + 1), p.substr(1));
  }
  return g[0] == p[0] && match_here(g.substr(1), p.substr(1));
}

bool glob_matches(std::string_view glob, std::string_view path) {
  const auto expanded = choices(glob);
  // Text that comes back unchanged has no choice left and is matched directly. Otherwise each
  // result is expanded again, which ends because every round removes a pair of braces.
  if (expanded.size() == 1 && expanded[0] == glob) return match_here(glob, path);
  return std::ranges::any_of(expanded, [&](const std::string& g) { return glob_matches(g, path); });
}

// A key that reads as a path hides what it resolves to, as the sandbox
// follows the links on its way when it covers it.
bool path_key_hides(std::string_view key, std::string_view path) {
  // Only the key is resolved; the path is compared as given, so callers pass real paths. The weak
  // form also accepts a key whose last parts do not exist.
  const std::string real = std::filesystem::weakly_canonical(std::string(key)).native();
  // The slash check keeps a key for "/r/plain" from hiding "/r/plainer/x", which merely starts
  // with the same letters.
  return path == real || (path.starts_with(real) && path.size() > real.size() && path[real.size()] == '/');
}

bool key_hides(std::string_view key, std::string_view path) {
  if (key.find_first_of("*?[]") == std::string_view::npos) return path_key_hides(key, path);
  return glob_matches(key, path);
}

// A data folder whose name holds what Codex's globs give a meaning: every
// key of the profile matches only paths of the real folder, never a
// look-alike beside it, and between them they hide each of its files, the
// ones inside folders that were there when the profile was made included,
// and each folder inside it is covered whole, by a key read as a path (a
// glob hides files only, and the names in a folder it leaves open can be
// listed), while the folder runs work in stays open.
TEST(CodexPermissionProfile, EveryKeyMatchesOnlyTheRealDataFolder) {
  const testing::TempDir root;
  // Kept for the whole test, because keep_unreadable changes state that outlives the call and
  // would otherwise reach other tests.
  const RestoreKeptFromSandboxes restore;
  // The files lie one to four levels deep, and one name extends another with "-wal", so a key for
  // the shorter name alone would not cover both.
  const std::vector<std::string> files = {"profiles/local/docs.sqlite3", "profiles/local/docs.sqlite3-wal",
                                          "profiles/local/journals/run-1.jsonl", "logs/engine.log", "ipc-token"};
  // All but "plain" hold a character that could be misread in a glob; "plain" shows that ordinary
  // names keep their simple keys.
  for (std::string_view name : {"data[1]", "d{a}", "d*", "d?", "d\\x", "d]x", "plain"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path base = root.path() / std::string(name);
    for (const std::string& file : files) {
      std::filesystem::create_directories((base / file).parent_path());
      std::ofstream(base / file) << "x";
    }
    std::filesystem::create_directories(base / "scratch" / "chat-1");
    std::filesystem::create_directories(root.path() / "codex-home");
    // The files and folders must exist by now, because the profile covers each existing folder by
    // name. The second list holds the part that stays open.
    keep_unreadable({base}, {base / "scratch"});
    const auto overrides = permission_profile_overrides(root.path() / "codex-home");
    ASSERT_TRUE(overrides) << overrides.error().display();
    ASSERT_EQ(overrides->size(), 2u);
    std::vector<std::string> keys;
    // Only the names of the entries are collected, since they are the keys that decide what is
    // matched.
    for (const auto& entry : (*overrides)[0].second->find("filesystem")->members())
      keys.emplace_back(entry.name());
    const auto hidden = [&](const std::string& path) {
      return std::ranges::any_of(keys, [&](const std::string& key) { return key_hides(key, path); });
    };
    for (const std::string& file : files) EXPECT_TRUE(hidden((base / file).string())) << file;
    for (std::string_view folder : {"profiles", "profiles/local", "profiles/local/journals", "logs"})
      EXPECT_TRUE(std::ranges::any_of(keys,
                                      [&](const std::string& key) {
                                        // Glob keys are left out here on purpose: they may hide
                                        // the files inside, but they do not keep the folder from
                                        // being listed.
                                        return key.find_first_of("*?[]") == std::string::npos &&
                                               path_key_hides(key, (base / folder).string());
                                      }))
          << folder << " can be listed";
    // The sandbox cannot cover a file twice under two names, and globs
    // already match the files: only folders are named through links.
    for (const std::string& key : keys)
      if (key.find_first_of("*?[]") == std::string::npos &&
          std::filesystem::weakly_canonical(key).native() != key) {
        EXPECT_TRUE(std::filesystem::is_directory(key)) << key << " names a file through a link";
      }
    // These two files do not exist when the profile is made, so they must be covered by a folder
    // key or a glob rather than by their own names.
    EXPECT_TRUE(hidden((base / "profiles/local/journals/later.jsonl").string()));
    EXPECT_TRUE(hidden((base / "late-file").string()));
    EXPECT_FALSE(hidden((base / "scratch/chat-1/notes.txt").string()));
    if (name == "plain") {
      for (std::string_view entry : {"profiles", "logs", "ipc-token"})
        EXPECT_NE(std::ranges::find(keys, (base / entry).string()), keys.end())
            << "a plain path is its key: " << entry;
    }
    // Each is a name that a careless key could reach: "data[1]" read as a class matches "data1",
    // "d{a}" read as a choice matches "da", "d?" matches "dX", and "plainer" begins with "plain".
    for (std::string_view look_alike : {"data1", "da", "dX", "d", "dx", "d\\\\x", "d]", "plainer"})
      for (const std::string& file : files) {
        const std::string path = (root.path() / std::string(look_alike) / file).string();
        if (path.starts_with(base.string() + "/")) continue;
        // Every key is checked by itself, so a failure names the one that reaches too far.
        for (const std::string& key : keys) EXPECT_FALSE(key_hides(key, path)) << key << " hides " << path;
      }
    // Clears the data folder before the next name is tried. The Codex home stays, so each later
    // round runs with whatever earlier rounds left in it.
    std::filesystem::remove_all(base);
  }
}

// Where no key read as a path can name such a folder (its link would go in
// Codex's home, whose own path holds those characters too, or where the
// links' folder cannot be made), the profiles are refused with the cause
// rather than left with names inside the folder listable.
TEST(CodexPermissionProfile, AFolderNoPathKeyCanNameRefusesTheProfiles) {
  const testing::TempDir root;
  const RestoreKeptFromSandboxes restore;
  struct Case {
    std::string_view data, home;
    bool links_blocked;
    std::string_view named;  // the path the refusal names
  };
  // The second row is refused although its data folder has a plain name: the characters in the
  // home's name are enough. In the third row the home is fine but the links' folder is blocked, so
  // the refusal names the data folder that needed a link.
  const Case cases[] = {{"data[1]", "codex-home[2]", false, "codex-home[2]"},
                        {"data", "codex-home[2]", false, "codex-home[2]"},
                        {"data[1]", "codex-home", true, "data[1]"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.data) + " " + std::string(c.home));
    // Each case gets its own numbered parent, since "data[1]" and "codex-home[2]" both occur
    // twice.
    const std::filesystem::path data = root.path() / std::to_string(i) / std::string(c.data);
    const std::filesystem::path home = root.path() / std::to_string(i) / std::string(c.home);
    // The inner folders matter: they are what could be listed if no path key covered them.
    std::filesystem::create_directories(data / "profiles" / "local");
    std::filesystem::create_directories(home);
    // An ordinary file under the name of the links' folder keeps that folder from being created.
    if (c.links_blocked) std::ofstream(home / "tavik-sandbox-links") << "x";
    keep_unreadable({data});
    const auto overrides = permission_profile_overrides(home);
    ASSERT_FALSE(overrides);
    const std::string text = overrides.error().display();
    // The fixed opening tells the user what is refused; the check after it makes sure the cause
    // names the folder at issue.
    EXPECT_TRUE(text.starts_with("Sandboxed Codex runs are refused: ")) << text;
    EXPECT_NE(text.find(std::string(c.named)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavik::harness::codex
