/*
 * Checks the model catalogue as JSON text, as a list of models on offer and as a file on disk. The
 * JSON tests parse the text anew and pick entries by index, so they depend on the order of the
 * table. The file tests work in temporary directories and compare content, permissions and inode
 * numbers. The file's name contains a hash of the text, so the name and the content have to change
 * together. The last test covers the JSON values of the sandbox levels.
 */
#include "harness/codex/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.hpp"
#include "support/json_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

json::Value catalogue_value() { return testing::value(catalog_text()); }

// The reference points into root, so callers keep root in a local variable for as long as they use
// the entry. The index is not checked here.
const json::Node& model_at(const json::Value& root, std::size_t i) { return root->find("models")->items()[i]; }

// Keeps an absent key apart from one whose value is null: the first gives "<missing>", the second
// "null".
std::string node_text(const json::Node* node) { return node ? json::to_text(*node) : "<missing>"; }

// The mask drops the file type and keeps the permission bits together with set-user-ID,
// set-group-ID and sticky, so an unexpected special bit would show up too. If stat fails, the test
// is marked as failed and the zeroed struct gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The inode number tells whether a path still leads to the same file: a new file moved into its
// place would bring another number, even with equal content.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(CodexCatalogue, FileListsEveryModelInTableOrderWithTheirVisibility) {
  auto root = catalogue_value();
  const auto models = root->find("models")->items();
  ASSERT_EQ(models.size(), 22u);
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Priorities count from 1 in table order, so index 0 has priority 1 and index 21 has 22. The
    // first 20 entries are listed and the last two hidden.
    EXPECT_EQ(models[i].find("priority")->as_unsigned(), i + 1);
    EXPECT_EQ(models[i].find("visibility")->as_string(), i < 20 ? "list" : "hide") << i;
  }
  EXPECT_EQ(models[0].find("slug")->as_string(), "deepseek/deepseek-v4.1-flash-1017");
  EXPECT_EQ(models[20].find("slug")->as_string(), "deepseek/deepseek-v4.1-flash:nitro");
  EXPECT_EQ(models[21].find("slug")->as_string(), "mistralai/mistral-nemo");
}

TEST(CodexCatalogue, ModelObjectsKeepTheirKeysInOrder) {
  auto root = catalogue_value();
  std::vector<std::string> keys;
  for (const auto& m : model_at(root, 0).members()) keys.emplace_back(m.name());
  const std::vector<std::string> want{"slug",
                                      "display_name",
                                      "description",
                                      "default_reasoning_level",
                                      "supported_reasoning_levels",
                                      "shell_type",
                                      "visibility",
                                      "supported_in_api",
                                      "priority",
                                      "availability_nux",
                                      "upgrade",
                                      "model_messages",
                                      "supports_reasoning_summary_parameter",
                                      "default_reasoning_summary",
                                      "support_verbosity",
                                      "default_verbosity",
                                      "apply_patch_tool_type",
                                      "truncation_policy",
                                      "supports_parallel_tool_calls",
                                      "context_window",
                                      "max_context_window",
                                      "auto_compact_token_limit",
                                      "effective_context_window_percent",
                                      "experimental_supported_tools",
                                      "input_modalities",
                                      "use_responses_lite",
                                      "tool_mode"};
  // Comparing the whole list catches a missing, an added and a moved key alike.
  EXPECT_EQ(keys, want);
}

TEST(CodexCatalogue, ReasoningAndPlainEntriesDiffer) {
  auto root = catalogue_value();
  const json::Node& reasoning = model_at(root, 10);  // GPT-6.2 Sol Nitro
  EXPECT_EQ(node_text(reasoning.find("default_reasoning_level")), R"("medium")");
  EXPECT_EQ(node_text(reasoning.find("supported_reasoning_levels")),
            R"([{"effort":"low","description":"Fast responses with lighter reasoning"},)"
            R"({"effort":"medium","description":"Balances speed and reasoning depth for everyday tasks"},)"
            R"({"effort":"high","description":"Greater reasoning depth for complex problems"}])");
  EXPECT_EQ(node_text(reasoning.find("default_reasoning_summary")), R"("auto")");
  EXPECT_EQ(node_text(reasoning.find("apply_patch_tool_type")), R"("freeform")");
  EXPECT_EQ(node_text(reasoning.find("supports_reasoning_summary_parameter")), "true");
  EXPECT_EQ(reasoning.find("context_window")->as_unsigned(), 500000u);
  EXPECT_EQ(reasoning.find("max_context_window")->as_unsigned(), 872000u);
  EXPECT_EQ(node_text(reasoning.find("input_modalities")), R"(["text","image"])");
  const auto instructions = reasoning.find("model_messages")->find("instructions_template")->as_string();
  // The length and both ends pin the instructions down without repeating the full text here.
  EXPECT_EQ(instructions.size(), 960u);
  EXPECT_TRUE(instructions.starts_with("You are a coding agent working directly in the user's repository."));
  EXPECT_TRUE(instructions.ends_with("report results concisely with file paths."));

  const json::Node& nemo = model_at(root, 21);
  EXPECT_EQ(node_text(nemo.find("supported_reasoning_levels")), "[]");
  // The key is present with the value null; leaving it out would give "<missing>" and fail.
  EXPECT_EQ(node_text(nemo.find("default_reasoning_level")), "null");
  EXPECT_EQ(node_text(nemo.find("default_reasoning_summary")), R"("none")");
  EXPECT_EQ(node_text(nemo.find("apply_patch_tool_type")), "null");
  EXPECT_EQ(node_text(nemo.find("supports_reasoning_summary_parameter")), "false");
  EXPECT_EQ(node_text(nemo.find("model_messages")), R"({"instructions_template":"You are a helpful assistant."})");
  EXPECT_EQ(node_text(nemo.find("input_modalities")), R"(["text"])");
  EXPECT_EQ(node_text(model_at(root, 2).find("input_modalities")), R"(["text"])");  // GLM 5.3 Nitro

  // These fields are the same for both kinds of entry.
  for (const json::Node* m : {&reasoning, &nemo}) {
    EXPECT_EQ(node_text(m->find("truncation_policy")), R"({"mode":"tokens","limit":10000})");
    EXPECT_EQ(node_text(m->find("effective_context_window_percent")), "95");
    EXPECT_EQ(node_text(m->find("experimental_supported_tools")), "[]");
    EXPECT_EQ(node_text(m->find("tool_mode")), R"("direct")");
    EXPECT_EQ(node_text(m->find("shell_type")), R"("unified_exec")");
  }
}

TEST(CodexCatalogue, TextIsPrettyWithTwoSpacesAndHashedWithFnv1a) {
  const std::string& text = catalog_text();
  // Each level adds two spaces, so the keys of a model are indented by six. Empty arrays stay on
  // one line, as the next check shows.
  EXPECT_TRUE(text.starts_with("{\n  \"models\": [\n    {\n      \"slug\": \"deepseek/deepseek-v4.1-flash-1017\",\n"))
      << text.substr(0, 80);
  EXPECT_NE(text.find("\"experimental_supported_tools\": [],"), std::string::npos);
  // The hash is worked out here independently: 64-bit FNV-1a starts from the offset basis, mixes
  // in each byte with xor and then multiplies by the prime. The product is meant to wrap modulo
  // 2^64, hence the unsigned type. Reading the text as unsigned char keeps bytes above 127 from
  // being sign-extended.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  EXPECT_EQ(catalog_hash(), hash);
  // The hash is padded to 16 hexadecimal digits, so the name has a fixed length: a hash of 0xab
  // would be written as 14 zeros and ab.
  EXPECT_EQ(catalog_file_name(), fmt::format("vessik-model-catalog-{:016x}.json", hash));
}

TEST(CodexCatalogue, ModelsOfferTheListedEntriesOnly) {
  const auto models = catalog_models();
  // Of the 22 entries in the file, the two hidden ones are left out.
  ASSERT_EQ(models.size(), 20u);
  using enum proto::ReasoningLevel;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Exactly one model is the default, the first in the table.
    EXPECT_EQ(models[i].is_default, i == 0) << models[i].id;
    EXPECT_EQ(models[i].reasoning_levels, (std::vector{Low, Medium, High}));
    EXPECT_FALSE(models[i].provider);
    EXPECT_TRUE(models[i].options.empty());
  }
  EXPECT_EQ(models[0].id, "deepseek/deepseek-v4.1-flash-1017");
  EXPECT_EQ(models[0].label, "DeepSeek-V4.1-Flash Nitro");
  EXPECT_EQ(models[0].estimated_tokens_per_sec, 500u);
  // Index 19 is the last listed entry, just before the hidden ones.
  EXPECT_EQ(models[19].id, "anthropic/claude-fable-5.2");
  EXPECT_EQ(models[19].description, "Claude Fable 5.2 on standard hosts");
  EXPECT_EQ(models[19].estimated_tokens_per_sec, 95u);
}

TEST(CodexCatalogue, FileIsWrittenOwnerOnlyAndKeptWhileItsContentIsRight) {
  TempDir temp;
  // Neither of the two folders exists yet, so the call has to create both levels.
  const auto dir = temp / "data" / "nested";
  auto path = catalog_file_in(dir);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, dir / catalog_file_name());
  EXPECT_EQ(*base::read_file(*path), catalog_text());
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // Found again: not written anew.
  const auto inode = inode_of(*path);
  ASSERT_TRUE(catalog_file_in(dir));
  EXPECT_EQ(inode_of(*path), inode);

  // A damaged file is replaced whole.
  { std::ofstream(*path, std::ios::trunc) << "{\"models\":"; }
  // The block above closes its stream, so the damaged text is on disk before this call compares
  // it.
  ASSERT_TRUE(catalog_file_in(dir));
  EXPECT_EQ(*base::read_file(*path), catalog_text());
  EXPECT_EQ(mode_of(*path), 0600u);
  // Nothing else is left in the folder (no temporary files).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CodexCatalogue, FileGoesToTheEngineDataDirectory) {
  TempDir temp;
  ScopedEnv data("TAVIK_DATA_DIR", (temp / "engine").string());
  auto path = catalog_file();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, temp / "engine" / catalog_file_name());

  // Without TAVIK_DATA_DIR the data directory lies in the home folder.
  ScopedEnv unset("TAVIK_DATA_DIR", nullptr);
  // Keeps the fallback inside the temporary directory; otherwise the test would write into the
  // real home folder.
  ScopedEnv home("HOME", (temp / "home").string());
  // The folder is worked out again on each call, so the changed environment takes effect within
  // the same process.
  path = catalog_file();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, temp / "home" / ".vessik" / catalog_file_name());
}

TEST(CodexCatalogue, FileFailsWhereNoFolderCanBeMade) {
  TempDir temp;
  { std::ofstream(temp / "blocker") << "x"; }
  // A path component that is a regular file can't hold a folder, whatever rights the user has, so
  // this fails even when the tests run as root.
  auto path = catalog_file_in(temp / "blocker" / "dir");
  ASSERT_FALSE(path);
  EXPECT_FALSE(path.error().display().empty());
}

TEST(CodexCatalogue, SandboxPolicyValues) {
  using enum proto::SandboxLevel;
  EXPECT_EQ(testing::text(sandbox_policy_value(ReadOnly)), R"({"type":"readOnly"})");
  // Only this level carries networkAccess; the other two consist of their type alone.
  EXPECT_EQ(testing::text(sandbox_policy_value(WorkspaceWrite)), R"({"type":"workspaceWrite","networkAccess":true})");
  EXPECT_EQ(testing::text(sandbox_policy_value(DangerFullAccess)), R"({"type":"dangerFullAccess"})");
}

}  // namespace
}  // namespace tavik::harness::codex
