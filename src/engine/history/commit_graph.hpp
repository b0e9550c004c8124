#pragma once

// Reachability counted from a repository's commit-graph files, which git
// writes beside its objects: the commits of the graph, sorted by id, each
// with its parents as positions in the graph. Counting from them takes no
// git process and no walk of commit objects.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::engine::repos {

struct GraphCounts {
  std::uint64_t total = 0;            // the commits the head and the tips reach together
  std::optional<std::uint64_t> head;  // those the head reaches; none without a head
};

class CommitGraph;

// The commit-graph in the objects folder `objects`: "info/commit-graph",
// else the chain of layers in "info/commit-graphs"; none when there is
// none, or its files are not laid out as this reader expects (a version,
// hash or layout not read here). Their trailing hashes are not computed,
// as git's own count does not compute them; their structure is checked.
std::shared_ptr<const CommitGraph> open_commit_graph(const std::filesystem::path& objects);

// The commits `head` (when given) and `tips` reach, as `graph` records
// them. Every id is a commit's, in hexadecimal, of the graph's hash. None
// whenever the graph cannot tell for sure: a tip not in it, positions that
// lead outside the graph. What decides reachability besides the graph (a
// shallow boundary, grafts, replaced objects) is the caller's to rule out.
std::optional<GraphCounts> count_in_commit_graph(const CommitGraph& graph, const std::optional<std::string>& head,
                                                 std::span<const std::string> tips);

// Readies `graph` for the counts asked of it: each commit's children,
// which every count starts from, are counted now (once for the graph), so
// that a count asked later takes only its own walk.
void ready_commit_graph_counts(const CommitGraph& graph);

// Whether `graph` holds the commit `id` (in hexadecimal, of its hash).
bool commit_graph_holds(const CommitGraph& graph, std::string_view id);

// The commits of `graph` that are no commit's parent in it, in
// hexadecimal: every commit of the graph is one of them or an ancestor of
// one. None when the graph leads outside itself.
std::optional<std::vector<std::string>> commit_graph_heads(const CommitGraph& graph);

// The same counts from several starts: those `head_starts` reach (when
// given) as the head's count, and those they and `tips` reach together as
// the total. None when one is not in the graph, or as above.
std::optional<GraphCounts> count_in_commit_graph(const CommitGraph& graph,
                                                 const std::optional<std::vector<std::string>>& head_starts,
                                                 std::span<const std::string> tips);

// The same, with the graph opened for the one count.
std::optional<GraphCounts> count_in_commit_graph(const std::filesystem::path& objects,
                                                 const std::optional<std::string>& head,
                                                 std::span<const std::string> tips);

}  // namespace tavik::engine::repos
