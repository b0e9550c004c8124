/*
 * Turns one fixed model table into two views: records for the engine, holding the listed rows, and
 * a JSON text for Codex, holding every row. The text is built on first use and kept with its hash
 * for the life of the process; the file's name and contents both come from that one copy. Asking
 * for the file leads through the data directory to a comparison with what is on disk, and to a
 * write only when that differs. A separate function maps sandbox levels to JSON.
 */
#include "harness/codex/catalog.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/result.hpp"
#include "json/writer.hpp"
#include "platform/paths.hpp"

namespace tavik::harness::codex {
namespace {

// Rows are filled by position, so swapping two neighbours of one type, such as `context` and
// `max_context` or `listed` and `reasoning`, still compiles. The views point at string literals,
// which live as long as the program.
struct Entry {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool image;  // takes images as well as text
  std::uint64_t context;
  std::uint64_t max_context;
  std::uint32_t tokens_per_sec;
  // An unlisted row is left out of `catalog_models` but still written to the file, marked "hide",
  // so Codex has an entry for its id.
  bool listed;
  // Decides more than the effort levels: the instructions, the summary default and the
  // `apply_patch` tool type follow it too.
  bool reasoning;
};

// The order is part of the catalogue: it gives each model's "priority", and
// the first listed model is the default.
constexpr std::array<Entry, 22> kEntries{{
    {"deepseek/deepseek-v4.1-flash-1017", "DeepSeek-V4.1-Flash Nitro", "DeepSeek-V4.1-Flash on Baseten Fast", true,
     1048576, 1048576, 500, true, true},
    {"deepseek/deepseek-v4.1-flash", "DeepSeek-V4.1-Flash", "DeepSeek-V4.1-Flash on standard hosts", true, 1048576,
     1048576, 140, true, true},
    {"z-ai/glm-5.3:nitro", "GLM 5.3 Nitro", "GLM 5.3 on Baseten Fast", false, 1048576, 1048576, 260, true, true},
    {"z-ai/glm-5.3", "GLM 5.3", "GLM 5.3 on standard hosts", false, 1048576, 1048576, 85, true, true},
    {"z-ai/glm-5.3-flash:nitro", "GLM 5.3 Flash Nitro", "GLM 5.3 Flash on Parasail Fast", true, 1048576, 1048576, 420,
     true, true},
    {"z-ai/glm-5.3-flash", "GLM 5.3 Flash", "GLM 5.3 Flash on standard hosts", true, 1048576, 1048576, 160, true,
     true},
    {"moonshotai/kimi-k3.1-pro:nitro", "Kimi K3.1 Pro Nitro", "Kimi K3.1 Pro on InferenceNet Fast", true, 1048576,
     1048576, 240, true, true},
    {"moonshotai/kimi-k3.1-pro", "Kimi K3.1 Pro", "Kimi K3.1 Pro on standard hosts", true, 1048576, 1048576, 80, true,
     true},
    {"google/gemini-4-neon:nitro", "Gemini 4 Neon Nitro", "Gemini 4 Neon on Vertex priority", true, 1048576, 1048576,
     300, true, true},
    {"google/gemini-4-neon", "Gemini 4 Neon", "Gemini 4 Neon on standard hosts", true, 1048576, 1048576, 135, true,
     true},
    {"openai/gpt-6.2-sol:nitro", "GPT-6.2 Sol Nitro", "GPT-6.2 Sol on OpenAI Fast", true, 500000, 872000, 220, true,
     true},
    {"openai/gpt-6.2-sol", "GPT-6.2 Sol", "GPT-6.2 Sol on standard hosts", true, 500000, 872000, 95, true, true},
    {"openai/gpt-6.2-astra:nitro", "GPT-6.2 Astra Nitro", "GPT-6.2 Astra on OpenAI Fast", true, 272000, 872000, 260,
     true, true},
    {"openai/gpt-6.2-astra", "GPT-6.2 Astra", "GPT-6.2 Astra on standard hosts", true, 272000, 872000, 115, true, true},
    {"openai/gpt-6-luna:nitro", "GPT-6 Luna Nitro", "GPT-6 Luna on OpenAI Fast", true, 272000, 872000, 200, true, true},
    {"openai/gpt-6-luna", "GPT-6 Luna", "GPT-6 Luna on standard hosts", true, 272000, 872000, 85, true, true},
    {"anthropic/claude-opus-5.5:nitro", "Claude Opus 5.5 Nitro", "Claude Opus 5.5 on Anthropic Fast", true, 1000000,
     1000000, 175, true, true},
    {"anthropic/claude-opus-5.5", "Claude Opus 5.5", "Claude Opus 5.5 on standard hosts", true, 1000000, 1000000, 65,
     true, true},
    {"anthropic/claude-fable-5.2:nitro", "Claude Fable 5.2 Nitro", "Claude Fable 5.2 on Anthropic Fast", true, 1000000,
     1000000, 230, true, true},
    {"anthropic/claude-fable-5.2", "Claude Fable 5.2", "Claude Fable 5.2 on standard hosts", true, 1000000, 1000000, 95,
     true, true},
    {"deepseek/deepseek-v4.1-flash:nitro", "DeepSeek-V4.1-Flash Nitro", "DeepSeek-V4.1-Flash on Baseten Fast", true,
     1048576, 1048576, 500, false, true},
    {"mistralai/mistral-nemo", "Mistral Nemo", "Title generation model", false, 131072, 131072, 200, false, false},
}};

// Matched by id, not by position, so a change of first row needs a change here too. If it names no
// listed row, no model is reported as the default.
constexpr std::string_view kDefaultModel = "deepseek/deepseek-v4.1-flash-1017";

// `catalog_models` spells the same three levels as enum values, so the two lists have to change
// together. "medium" must stay among them, as `write_entry` names it as the default.
struct Level {
  std::string_view effort;
  std::string_view description;
};
constexpr std::array<Level, 3> kLevels{{
    {"low", "Fast responses with lighter reasoning"},
    {"medium", "Balances speed and reasoning depth for everyday tasks"},
    {"high", "Greater reasoning depth for complex problems"},
}};

// Given to reasoning rows, the same ones that get a non-null `apply_patch_tool_type`, so the text
// speaks of `apply_patch` only where the tool is declared.
constexpr std::string_view kCodingInstructions =
    "You are a coding agent working directly in the user's repository. Be precise, thorough, and concise.\n\n"
    "Tool use:\n"
    "- Use the native `apply_patch` tool directly to create, edit, or delete files. Never shell out to "
    "`apply_patch` or use `cat`/`sed` heredoc workarounds when `apply_patch` applies.\n"
    "- Do not re-read a file immediately after a successful `apply_patch` call; the tool returns an error if the "
    "patch did not apply.\n"
    "- Batch independent read, search, and edit tool calls in parallel when they do not depend on one another.\n"
    "- Prefer `rg` for searching files and content, and `exec_command` / `write_stdin` for running builds, tests, "
    "and shell commands.\n\n"
    "Workflow:\n"
    "- Follow repository instructions in `AGENTS.md` when present.\n"
    "- Inspect relevant code before editing, keep changes minimal and idiomatic, and never revert unrelated user "
    "changes.\n"
    "- Verify your changes with targeted tests or checks before finishing, and report results concisely with file "
    "paths.";
constexpr std::string_view kPlainInstructions = "You are a helpful assistant.";

// Writes one row as a complete object inside the open "models" array. `position` counts from 1
// over all rows, hidden ones included: the first row gets priority 1 and the last, unlisted one
// 22. Key order is part of the text, so reordering these calls changes the hash and the file name.
void write_entry(json::Writer& w, const Entry& e, std::size_t position) {
  auto key_string = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  auto key_bool = [&](std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
  };
  auto key_null = [&](std::string_view k) {
    w.key(k);
    w.null();
  };
  w.begin_object();
  key_string("slug", e.id);
  key_string("display_name", e.label);
  key_string("description", e.description);
  if (e.reasoning)
    key_string("default_reasoning_level", "medium");
  else
    key_null("default_reasoning_level");
  w.key("supported_reasoning_levels");
  w.begin_array();
  if (e.reasoning) {
    for (const Level& level : kLevels) {
      w.begin_object();
      key_string("effort", level.effort);
      key_string("description", level.description);
      w.end_object();
    }
  }
  w.end_array();
  key_string("shell_type", "unified_exec");
  key_string("visibility", e.listed ? "list" : "hide");
  key_bool("supported_in_api", true);
  w.key("priority");
  w.unsigned_integer(position);
  key_null("availability_nux");
  key_null("upgrade");
  w.key("model_messages");
  w.begin_object();
  key_string("instructions_template", e.reasoning ? kCodingInstructions : kPlainInstructions);
  w.end_object();
  key_bool("supports_reasoning_summary_parameter", e.reasoning);
  key_string("default_reasoning_summary", e.reasoning ? "auto" : "none");
  key_bool("support_verbosity", false);
  key_null("default_verbosity");
  if (e.reasoning)
    key_string("apply_patch_tool_type", "freeform");
  else
    key_null("apply_patch_tool_type");
  w.key("truncation_policy");
  w.begin_object();
  key_string("mode", "tokens");
  w.key("limit");
  w.unsigned_integer(10000);
  w.end_object();
  key_bool("supports_parallel_tool_calls", true);
  w.key("context_window");
  w.unsigned_integer(e.context);
  w.key("max_context_window");
  w.unsigned_integer(e.max_context);
  key_null("auto_compact_token_limit");
  w.key("effective_context_window_percent");
  w.unsigned_integer(95);
  w.key("experimental_supported_tools");
  w.begin_array();
  w.end_array();
  w.key("input_modalities");
  w.begin_array();
  w.string("text");
  if (e.image) w.string("image");
  w.end_array();
  key_bool("use_responses_lite", false);
  key_string("tool_mode", "direct");
  w.end_object();
}

// XOR comes before the multiplication, which is what makes this the 1a variant. The product wraps
// modulo 2^64, as unsigned arithmetic does, and empty input returns the starting value unchanged.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

struct Catalogue {
  std::string text;
  std::uint64_t hash = 0;
};

const Catalogue& catalogue() {
  // Built once; a function-local static is initialised exactly once even
  // when several threads ask at the same time.
  static const Catalogue built = [] {
    Catalogue c;
    json::Writer w(c.text, {.indented = true});
    w.begin_object();
    w.key("models");
    w.begin_array();
    for (std::size_t i = 0; i < kEntries.size(); ++i) write_entry(w, kEntries[i], i + 1);
    w.end_array();
    w.end_object();
    // Has to wait for the last `end_object`: a hash taken earlier would cover only part of the
    // text and name the file wrongly.
    c.hash = fnv1a64(c.text);
    return c;
  }();
  return built;
}

}  // namespace

std::vector<proto::Model> catalog_models() {
  std::vector<proto::Model> models;
  for (const Entry& e : kEntries) {
    if (!e.listed) continue;
    proto::Model m;
    m.id = std::string(e.id);
    m.label = std::string(e.label);
    m.description = std::string(e.description);
    // The same three for each row, without a look at `reasoning`; this relies on every listed row
    // having that flag set, as all do now.
    m.reasoning_levels = {proto::ReasoningLevel::Low, proto::ReasoningLevel::Medium, proto::ReasoningLevel::High};
    m.is_default = e.id == kDefaultModel;
    m.estimated_tokens_per_sec = e.tokens_per_sec;
    models.push_back(std::move(m));
  }
  return models;
}

const std::string& catalog_text() { return catalogue().text; }
std::uint64_t catalog_hash() { return catalogue().hash; }

// Padding to 16 digits keeps the length fixed: a hash of 0xab would appear as fourteen zeros
// followed by ab.
std::string catalog_file_name() { return fmt::format("vessik-model-catalog-{:016x}.json", catalog_hash()); }

// The directory comes first, since the write needs it. On success the path names a file that held
// the exact text when it was compared or written.
base::IoResult<std::filesystem::path> catalog_file_in(const std::filesystem::path& dir) {
  TAVIK_TRY(base::create_private_dirs(dir));
  const auto path = dir / catalog_file_name();
  const std::string& text = catalog_text();
  // The name carries the content's hash, so a file that is there normally
  // holds the right bytes; one that does not (cut short, edited) is written
  // again rather than handed to Codex.
  if (auto existing = base::read_file(path); existing && *existing == text) return path;
  // Reached also when the read failed, for a missing file or any other reason, so a read error is
  // never reported itself; only a failed write is.
  TAVIK_TRY(base::write_file_atomic(path, text, base::kPrivateFileMode));
  return path;
}

base::IoResult<std::filesystem::path> catalog_file() {
  auto dir = platform::paths::data_dir();
  if (!dir) return std::unexpected(base::IoError{"locate", {}, 0, dir.error().display()});
  std::error_code ec;
  // An absolute path keeps its meaning when the reader works in another folder, as Codex may with
  // a run's `cwd`. The `error_code` overload reports failure here instead of throwing.
  auto absolute = std::filesystem::absolute(*dir, ec);
  if (ec) return std::unexpected(base::io_error_from_errno("locate", *dir, ec.value()));
  return catalog_file_in(absolute);
}

json::Value sandbox_policy_value(proto::SandboxLevel level) {
  static const json::Value read_only = json::parse_own(R"({"type":"readOnly"})");
  static const json::Value workspace_write = json::parse_own(R"({"type":"workspaceWrite","networkAccess":true})");
  static const json::Value full = json::parse_own(R"({"type":"dangerFullAccess"})");
  // No `default` label, so a compiler that checks enum switches can point out a level added later.
  // A value outside the enumerators falls through to read-only, the narrowest policy.
  switch (level) {
    case proto::SandboxLevel::ReadOnly: return read_only;
    case proto::SandboxLevel::WorkspaceWrite: return workspace_write;
    case proto::SandboxLevel::DangerFullAccess: return full;
  }
  return read_only;
}

}  // namespace tavik::harness::codex
