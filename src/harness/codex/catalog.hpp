#pragma once
// The models Codex is offered through the product's own provider: a fixed
// table, reported to the engine as `Model` records and handed to Codex as a
// catalogue file in Codex's own format (the `model_catalog_json` override).
// Also the JSON form of a sandbox level that turn requests carry.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// The listed models, in table order; the first is the default.
std::vector<proto::Model> catalog_models();

// The catalogue file's exact text (pretty JSON, two-space indentation) and
// the 64-bit FNV-1a hash of its bytes, built once per process.
const std::string& catalog_text();
std::uint64_t catalog_hash();

// "vessik-model-catalog-<16 hex digits>.json".
std::string catalog_file_name();

// The catalogue file inside `dir`, which is created owner-only when missing.
// An existing file is left alone when it holds exactly the catalogue text;
// otherwise the file is (re)written whole, owner-only, through a rename.
base::IoResult<std::filesystem::path> catalog_file_in(const std::filesystem::path& dir);

// The catalogue file in the engine's own data directory (made absolute
// against the current folder when relative). Never in a shared folder: the
// file steers what the agent runs with.
base::IoResult<std::filesystem::path> catalog_file();

// {"type":"readOnly"}, {"type":"workspaceWrite","networkAccess":true},
// {"type":"dangerFullAccess"}.
json::Value sandbox_policy_value(proto::SandboxLevel level);

}  // namespace tavik::harness::codex
