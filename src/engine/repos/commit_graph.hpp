#pragma once

// Reachability counted from a repository's commit-graph files, which git
// writes beside its objects: the commits of the graph, sorted by id, each
// with its parents as positions in the graph. Counting from them takes no
// git process and no walk of commit objects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tavik::engine::repos {

struct GraphCounts {
  std::uint64_t total = 0;            // the commits the head and the tips reach together
  std::optional<std::uint64_t> head;  // those the head reaches; none without a head
};

// The commits `head` (when given) and `tips` reach, as their commit-graph
// in the objects folder `objects` records them: "info/commit-graph", else
// the chain of layers in "info/commit-graphs". Every id is a commit's, in
// hexadecimal, all of one length (SHA-1 or SHA-256). None whenever the files
// cannot tell for sure: no graph, a tip not in it, a file whose checksum
// fails, a version, hash or layout not read here, or positions that lead
// outside the graph. What decides reachability besides the graph (a shallow
// boundary, grafts, replaced objects) is the caller's to rule out.
std::optional<GraphCounts> count_in_commit_graph(const std::filesystem::path& objects,
                                                 const std::optional<std::string>& head,
                                                 std::span<const std::string> tips);

}  // namespace tavik::engine::repos
