#pragma once
// Comparing the extra model options of two runs, and the runtime comparison
// built on it: whether two run requests call for the same agent runtime.
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace tavik::proto {
struct RunRequest;
}

namespace tavik::harness {

// Every key of either options object, each once, in ascending byte order.
std::vector<std::string> model_option_keys(const json::Node& a, const json::Node& b);

// The comparable form of one option value: null and "" give none, another
// string itself, anything else its compact JSON text (true, 3, ["x"]).
std::optional<std::string> model_option_text(const json::Node& value);

// True when every key of either object has the same comparable form on both
// sides, a missing key counting as none.
bool same_model_options(const json::Node& a, const json::Node& b);
inline bool same_model_options(const json::Value& a, const json::Value& b) { return same_model_options(*a, *b); }

// Whether two requests call for the same runtime: the same model, reasoning,
// model options, working directory, access mode, plan flag and developer
// instructions. The prompt, sandbox, approvals, resume, attachments,
// worktree and MCP servers take no part.
bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b);

}  // namespace tavik::harness
