#pragma once
// Helpers over the parts of transcript entries: the short summary that
// stands in for a tool's output when the output is kept elsewhere, and the
// line statistics of a file change.
#include <optional>
#include <string>
#include <string_view>

#include "doc/schema_parts.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

// The output without fenced-code marker lines, trimmed; itself when it holds
// at most 160 characters, else its first non-blank line cut to 160
// characters followed by "…". None when nothing is left.
std::optional<std::string> summarize_tool_output(std::string_view output);

// Added and deleted lines of one file change (a minimal line diff; lines
// compared with their endings). The statistic carries the diff's path.
ToolDiffStat diff_stat(const proto::ToolDiff& diff);

}  // namespace tavik::doc
