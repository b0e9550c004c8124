#include "engine/history/commit_graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/hash.hpp"

namespace tavik::engine::repos {

namespace fs = std::filesystem;

// One graph file's commits, read from the chunks a count uses and checked
// against each other: the fanout and the ids as the file holds them, each
// commit's two parent words from its commit data, and the extra edges. A
// large layer's ids stay in its file, read there when a commit is looked
// up: a count looks up a few commits, and the ids are a third of what it
// would read.
struct CommitGraphLayer {
  std::uint64_t first = 0;  // the position of its first commit in the whole graph
  std::uint32_t count = 0;
  std::unique_ptr<unsigned char[]> fanout_bytes;  // 256 words as the file holds them
  std::unique_ptr<unsigned char[]> ids;           // `count` ids; none when they are read from the file
  base::UniqueFd file;                            // the layer's file while its ids are read there
  std::uint64_t ids_offset = 0;
  std::unique_ptr<std::uint32_t[]> parents;  // two words a commit, in the machine's order
  std::unique_ptr<unsigned char[]> edges;    // `edge_count` words as the file holds them
  std::size_t edge_count = 0;

  const unsigned char* fanout() const { return fanout_bytes.get(); }
};

namespace {

// The file layout: a header of 8 bytes ("CGPH", version 1, the hash's
// version, the number of chunks, the number of base layers), a table of
// chunks (a 4-byte id and an 8-byte offset each, then an entry of id 0
// whose offset ends the last chunk), the chunks one after the other, and
// the hash of all that came before. Numbers are big-endian. The hash is
// not computed here, as git's own reading of the graph for a log or a
// count does not compute it: git writes the file whole through a lock
// file and a rename, and what the count reads is checked for its
// structure (the table, the fanout, the sizes, every parent within the
// graph, a chain's base hashes and each layer's name).
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTableEntry = 12;
constexpr std::uint32_t kNoParent = 0x70000000;
// In a commit's second parent: its parents from the second on are listed in
// the extra edges from this index. In an extra edge: the list's last one.
constexpr std::uint32_t kFlag = 0x80000000;
// Larger graphs (their files together, chunks never read included), and
// longer chains, are left to git: the count holds each file's fanout, ids,
// parents and extra edges in memory while it runs.
constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxLayers = 512;
// Ids of a layer at least this large are read from its file when looked
// up, in at most this many layers (each keeps its file open meanwhile);
// a look-up reads its ids' range whole once it is at most this many ids.
constexpr std::size_t kIdsInFile = std::size_t{1} << 20;
constexpr std::size_t kLayersWithIdsInFile = 8;
constexpr std::uint32_t kIdsReadWhole = 64;

constexpr std::uint32_t chunk_id(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
         std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint64_t be64(const unsigned char* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

// A file of the graph (a layer, or the chain's list of them) opened for
// reading, and its size; none when it is no regular file or is larger than
// what is left of `budget`, which it then takes.
struct GraphFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<GraphFile> open_graph_file(const fs::path& path, std::size_t& budget) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > budget)
    return std::nullopt;
  budget -= static_cast<std::size_t>(st.st_size);
  return GraphFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Whether the `size` bytes of the file open as `fd` at `offset` were read
// whole into `out`.
bool read_whole_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* to = static_cast<char*>(out);
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_at(const GraphFile& file, std::uint64_t offset, void* out, std::size_t size) {
  return read_whole_at(file.fd.get(), offset, out, size);
}

// Whether `file` holds more than when it was measured: one that grew while
// read is not the file that was measured.
bool grew(const GraphFile& file) {
  char extra = 0;
  return ::pread(file.fd.get(), &extra, 1, static_cast<off_t>(file.size)) != 0;
}

using Layer = CommitGraphLayer;

// The size of the hash a graph file's header names; none for one not
// read here.
std::optional<std::size_t> hash_size_of(std::string_view bytes) {
  if (bytes.size() < kHeader || bytes.substr(0, 4) != "CGPH" || bytes[4] != 1) return std::nullopt;
  if (bytes[5] == 1) return 20;
  if (bytes[5] == 2) return 32;
  return std::nullopt;
}

// The layer in `file` whose commits start at position `first`, over the
// layers whose hashes `bases` lists (in order, the first the oldest), and
// whose trailing hash is `name` when one is given. Only the chunks a count
// uses are read: the fanout, the ids, the commit data (of which the parent
// words are kept), the extra edges and the base layers' hashes.
std::optional<Layer> read_layer(GraphFile& file, std::size_t hash_size, std::uint64_t first,
                                const std::vector<std::string>& bases, std::string_view name,
                                bool ids_in_file) {
  Layer out;
  out.first = first;
  const std::uint64_t size = file.size;
  if (size < kHeader + kTableEntry + hash_size) return std::nullopt;
  char header[kHeader];
  if (!read_at(file, 0, header, kHeader) || hash_size_of({header, kHeader}) != hash_size) return std::nullopt;
  const std::size_t chunks = static_cast<std::uint8_t>(header[6]);
  if (static_cast<std::uint8_t>(header[7]) != bases.size()) return std::nullopt;
  const std::size_t table_end = kHeader + (chunks + 1) * kTableEntry;
  const std::uint64_t body_end = size - hash_size;
  if (table_end > body_end) return std::nullopt;
  const auto table = std::make_unique_for_overwrite<unsigned char[]>((chunks + 1) * kTableEntry);
  if (!read_at(file, kHeader, table.get(), (chunks + 1) * kTableEntry)) return std::nullopt;

  struct Span {
    std::uint64_t offset = 0, size = 0;
    bool found = false;
  };
  Span fanout, ids, data, edges, base;
  for (std::size_t i = 0; i < chunks; ++i) {
    const unsigned char* entry = table.get() + i * kTableEntry;
    const std::uint32_t id = be32(entry);
    const std::uint64_t begin = be64(entry + 4), end = be64(entry + kTableEntry + 4);
    if (id == 0 || begin < table_end || begin > end || end > body_end) return std::nullopt;
    Span* span = id == chunk_id("OIDF")   ? &fanout
                 : id == chunk_id("OIDL") ? &ids
                 : id == chunk_id("CDAT") ? &data
                 : id == chunk_id("EDGE") ? &edges
                 : id == chunk_id("BASE") ? &base
                                          : nullptr;
    if (!span) continue;  // filters and generation data: not needed to count
    if (span->found) return std::nullopt;
    *span = Span{begin, end - begin, true};
  }
  // The last chunk ends where the hash begins, as git writes the file: one
  // cut short or grown is not the file git wrote.
  const unsigned char* table_end_entry = table.get() + chunks * kTableEntry;
  if (be32(table_end_entry) != 0 || be64(table_end_entry + 4) != body_end) return std::nullopt;
  if (!fanout.found || !ids.found || !data.found || fanout.size != 256 * 4) return std::nullopt;

  unsigned char fanout_bytes[256 * 4];
  if (!read_at(file, fanout.offset, fanout_bytes, sizeof fanout_bytes)) return std::nullopt;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t n = be32(fanout_bytes + 4 * i);
    if (n < last) return std::nullopt;
    last = n;
  }
  out.count = last;
  if (first + out.count >= kNoParent) return std::nullopt;
  const std::size_t record = hash_size + 16;
  if (ids.size != std::uint64_t{out.count} * hash_size || data.size != std::uint64_t{out.count} * record)
    return std::nullopt;
  if (edges.found && edges.size % 4 != 0) return std::nullopt;
  if (!bases.empty()) {
    if (!base.found || base.size != bases.size() * hash_size) return std::nullopt;
    std::string listed(static_cast<std::size_t>(base.size), '\0');
    if (!read_at(file, base.offset, listed.data(), listed.size())) return std::nullopt;
    for (std::size_t i = 0; i < bases.size(); ++i)
      if (std::string_view(listed).substr(i * hash_size, hash_size) != bases[i]) return std::nullopt;
  }
  if (!name.empty()) {
    std::string trailing(hash_size, '\0');
    if (!read_at(file, body_end, trailing.data(), hash_size) || trailing != name) return std::nullopt;
  }

  out.fanout_bytes = std::make_unique_for_overwrite<unsigned char[]>(sizeof fanout_bytes);
  std::memcpy(out.fanout_bytes.get(), fanout_bytes, sizeof fanout_bytes);
  out.ids_offset = ids.offset;
  if (!ids_in_file || ids.size < kIdsInFile) {
    out.ids = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(ids.size));
    if (!read_at(file, ids.offset, out.ids.get(), static_cast<std::size_t>(ids.size))) return std::nullopt;
  }
  out.edge_count = edges.found ? static_cast<std::size_t>(edges.size / 4) : 0;
  out.edges = std::make_unique_for_overwrite<unsigned char[]>(out.edge_count * 4);
  if (!read_at(file, edges.offset, out.edges.get(), out.edge_count * 4)) return std::nullopt;
  // The commit data in steps through one buffer, of which each record's
  // parent words are kept.
  out.parents = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{out.count} * 2);
  constexpr std::size_t kStep = 4096;  // records a step
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(std::min<std::size_t>(out.count, kStep) * record);
  for (std::size_t done = 0; done < out.count;) {
    const std::size_t n = std::min<std::size_t>(out.count - done, kStep);
    if (!read_at(file, data.offset + done * record, buffer.get(), n * record)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      out.parents[2 * (done + i)] = be32(buffer.get() + i * record + hash_size);
      out.parents[2 * (done + i) + 1] = be32(buffer.get() + i * record + hash_size + 4);
    }
    done += n;
  }
  if (grew(file)) return std::nullopt;
  if (!out.ids) out.file = std::move(file.fd);
  return out;
}

// The layers of the graph in `objects`, the oldest first, and the size of
// its hash.
std::optional<std::pair<std::vector<Layer>, std::size_t>> read_graph(const fs::path& objects) {
  std::vector<Layer> out;
  std::size_t budget = kMaxBytes;
  const fs::path single = objects / "info" / "commit-graph";
  std::error_code ec;
  const auto status = fs::symlink_status(single, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec) return std::nullopt;
    auto file = open_graph_file(single, budget);
    char header[kHeader];
    if (!file || !read_at(*file, 0, header, kHeader)) return std::nullopt;
    const auto hash_size = hash_size_of({header, kHeader});
    if (!hash_size) return std::nullopt;
    auto layer = read_layer(*file, *hash_size, 0, {}, {}, true);
    if (!layer) return std::nullopt;
    out.push_back(std::move(*layer));
    return std::pair{std::move(out), *hash_size};
  }
  const fs::path folder = objects / "info" / "commit-graphs";
  const auto chain_file = open_graph_file(folder / "commit-graph-chain", budget);
  if (!chain_file) return std::nullopt;
  std::string chain(static_cast<std::size_t>(chain_file->size), '\0');
  if (!read_at(*chain_file, 0, chain.data(), chain.size()) || grew(*chain_file) || chain.empty() ||
      chain.back() != '\n')
    return std::nullopt;
  std::vector<std::string> bases;
  std::uint64_t first = 0;
  std::size_t hash_size = 0;
  std::size_t ids_in_file = 0;
  for (std::string_view rest = chain; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::string hash;
    if (line.size() != 40 && line.size() != 64) return std::nullopt;
    if (hash_size == 0) hash_size = line.size() / 2;
    if (line.size() != 2 * hash_size || !base::unhex(line, hash) || out.size() == kMaxLayers) return std::nullopt;
    auto file = open_graph_file(folder / ("graph-" + std::string(line) + ".graph"), budget);
    if (!file) return std::nullopt;
    // A layer is named by its trailing hash.
    auto layer = read_layer(*file, hash_size, first, bases, hash, ids_in_file < kLayersWithIdsInFile);
    if (!layer) return std::nullopt;
    if (!layer->ids) ++ids_in_file;
    first += layer->count;
    bases.push_back(std::move(hash));
    out.push_back(std::move(*layer));
  }
  if (out.empty()) return std::nullopt;
  return std::pair{std::move(out), hash_size};
}

// The layer that holds position `pos` of the graph.
std::size_t layer_of(const std::vector<Layer>& layers, std::uint64_t pos) {
  std::size_t l = layers.size() - 1;
  while (layers[l].first > pos) --l;
  return l;
}

// Whether the `n` ids of `layer` from index `i` were put into `out`, from
// memory or from its file.
bool read_ids(const Layer& layer, std::size_t hash_size, std::uint32_t i, std::uint32_t n,
              unsigned char* out) {
  const std::size_t size = std::size_t{n} * hash_size;
  if (layer.ids) {
    std::memcpy(out, layer.ids.get() + std::size_t{i} * hash_size, size);
    return true;
  }
  return read_whole_at(layer.file.get(), layer.ids_offset + std::uint64_t{i} * hash_size, out, size);
}

// The position of the commit `id` (raw bytes) in the graph; `unread` is
// set when an id could not be read to tell.
std::optional<std::uint32_t> position_of(const std::vector<Layer>& layers, std::string_view id,
                                         bool& unread) {
  const std::size_t hash_size = id.size();
  const auto top = static_cast<std::uint8_t>(id[0]);
  unsigned char probe[64];
  std::vector<unsigned char> range;
  for (const Layer& layer : layers) {
    std::uint32_t lo = top == 0 ? 0 : be32(layer.fanout() + 4 * (top - 1));
    std::uint32_t hi = be32(layer.fanout() + 4 * top);
    while (lo < hi) {
      if (hi - lo <= kIdsReadWhole) {
        // The rest of the range in one read.
        range.resize(std::size_t{hi - lo} * hash_size);
        if (!read_ids(layer, hash_size, lo, hi - lo, range.data())) {
          unread = true;
          return std::nullopt;
        }
        for (std::uint32_t k = 0; k < hi - lo; ++k)
          if (std::memcmp(range.data() + std::size_t{k} * hash_size, id.data(), hash_size) == 0)
            return static_cast<std::uint32_t>(layer.first + lo + k);
        break;
      }
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (!read_ids(layer, hash_size, mid, 1, probe)) {
        unread = true;
        return std::nullopt;
      }
      const int c = std::memcmp(probe, id.data(), hash_size);
      if (c == 0) return static_cast<std::uint32_t>(layer.first + mid);
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  return std::nullopt;
}

// The parents of the commit at `pos` of `layer`, each given to `f`; false
// when the graph leads outside itself, or `f` says so. Each commit's extra
// edges are its own: reading one takes it from `edges_left`, the layer's
// edges not yet read, and a count that reads more reads a graph made up.
template <class F>
bool for_each_parent(const Layer& layer, std::uint32_t pos, std::size_t& edges_left, F&& f) {
  const std::uint64_t limit = layer.first + layer.count;  // parents are in this layer or below
  const std::uint32_t* words = layer.parents.get() + 2 * (pos - layer.first);
  const std::uint32_t first = words[0], second = words[1];
  if (first != kNoParent) {
    if (first >= limit || !f(first)) return false;
  }
  if (second == kNoParent) return true;
  if (!(second & kFlag)) return second < limit && f(second);
  for (std::size_t e = second & ~kFlag;; ++e) {
    if (e >= layer.edge_count || edges_left == 0) return false;
    --edges_left;
    const std::uint32_t edge = be32(layer.edges.get() + 4 * e);
    const std::uint32_t parent = edge & ~kFlag;
    if (parent >= limit || !f(parent)) return false;
    if (edge & kFlag) return true;
  }
}

// What the starts reach, counted as the commits left once those that
// nothing reaches are taken away: a commit no start reaches is not a start,
// and no commit it is a parent of is reached either. Taken away from the
// commits that are no commit's parent, each one's parents are looked at
// once, so the count costs a pass over the commits and then work in step
// with the commits not reached: little when the refs reach nearly all of
// the graph, as they do once it is written. The head's count goes on from
// there with the head's starts alone. None when the graph leads outside
// itself. (Commits in a ring, which only a made-up graph holds, are never
// taken away: the count stays within the graph.)
class Peel {
 public:
  explicit Peel(const std::vector<Layer>& layers) : layers_(layers) {
    for (const Layer& layer : layers) total_ += layer.count;
    children_ = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(total_));
  }

  // A count from the children `counted` counted, nothing taken away yet.
  Peel(const Peel& counted)
      : layers_(counted.layers_),
        total_(counted.total_),
        children_(std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(total_))),
        start_(static_cast<std::size_t>(total_), 0),
        edges_left_(counted.edges_left_) {
    std::copy_n(counted.children_.get(), total_, children_.get());
  }
  Peel& operator=(const Peel&) = delete;

  // Each commit's children; false when the graph leads outside itself.
  bool count_children() {
    for (std::uint32_t l = 0; l < layers_.size(); ++l) {
      const Layer& layer = layers_[l];
      std::size_t edges_left = layer.edge_count;
      for (std::uint32_t i = 0; i < layer.count; ++i) {
        const auto pos = static_cast<std::uint32_t>(layer.first + i);
        if (!for_each_parent(layer, pos, edges_left, [&](std::uint32_t parent) {
              ++children_[parent];
              return true;
            }))
          return false;
      }
      edges_left_.push_back(layer.edge_count);
    }
    return true;
  }

  // The commits no commit of the graph has as a parent, once the children
  // are counted.
  std::vector<std::uint32_t> childless() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t pos = 0; pos < total_; ++pos)
      if (children_[pos] == 0) out.push_back(pos);
    return out;
  }

  // Once the children are counted: the first `head_starts` of `starts`
  // are the head's.
  std::optional<GraphCounts> count(std::span<const std::uint32_t> starts, std::optional<std::size_t> head_starts) {
    for (const std::uint32_t s : starts) start_[s] = 1;
    if (head_starts)
      for (std::size_t i = 0; i < *head_starts; ++i) start_[starts[i]] = 2;
    GraphCounts out;
    for (std::uint32_t pos = 0; pos < total_; ++pos)
      if (children_[pos] == 0 && !start_[pos]) stack_.push_back(pos);
    if (!take_away()) return std::nullopt;
    out.total = total_ - taken_;
    if (head_starts) {
      // The head's starts alone: the other starts the head does not reach
      // go too.
      for (const std::uint32_t s : starts) {
        if (start_[s] == 1) {
          start_[s] = 0;
          if (children_[s] == 0) stack_.push_back(s);
        }
      }
      if (!take_away()) return std::nullopt;
      out.head = total_ - taken_;
    }
    return out;
  }

 private:
  bool take_away() {
    while (!stack_.empty()) {
      const std::uint32_t pos = stack_.back();
      stack_.pop_back();
      ++taken_;
      const std::size_t l = layer_of(layers_, pos);
      if (!for_each_parent(layers_[l], pos, edges_left_[l], [&](std::uint32_t parent) {
            if (--children_[parent] == 0 && !start_[parent]) stack_.push_back(parent);
            return true;
          }))
        return false;
    }
    return true;
  }

  const std::vector<Layer>& layers_;
  std::uint64_t total_ = 0;
  std::unique_ptr<std::uint32_t[]> children_;  // each commit's children not yet taken away
  std::vector<std::uint8_t> start_;  // 1: a start, 2: one of the head's
  std::vector<std::size_t> edges_left_;  // each layer's edges not yet read while taking away
  std::vector<std::uint32_t> stack_;
  std::uint64_t taken_ = 0;
};

}  // namespace

class CommitGraph {
 public:
  std::vector<Layer> layers;
  std::size_t hash_size = 0;
  // Set when an id read from a layer's file could not be read: what the
  // graph told since may be wrong, and the counts asked of it are none.
  mutable std::atomic<bool> unread{false};
  // Its commits' children, counted once for every count asked of it; none
  // when the graph leads outside itself.
  mutable std::once_flag children_once;
  mutable std::optional<Peel> children;
};

namespace {

const Peel* counted_children(const CommitGraph& graph) {
  std::call_once(graph.children_once, [&] {
    graph.children.emplace(graph.layers);
    if (!graph.children->count_children()) graph.children.reset();
  });
  return graph.children ? &*graph.children : nullptr;
}

}  // namespace

std::shared_ptr<const CommitGraph> open_commit_graph(const fs::path& objects) {
  auto read = read_graph(objects);
  if (!read) return nullptr;
  auto graph = std::make_shared<CommitGraph>();
  graph->layers = std::move(read->first);
  graph->hash_size = read->second;
  return graph;
}

void ready_commit_graph_counts(const CommitGraph& graph) {
  (void)counted_children(graph);
}

bool commit_graph_holds(const CommitGraph& graph, std::string_view id) {
  std::string raw;
  if (id.size() != 2 * graph.hash_size || !base::unhex(id, raw)) return false;
  bool unread = false;
  const bool held = position_of(graph.layers, raw, unread).has_value();
  if (unread) graph.unread = true;
  return held;
}

std::optional<std::vector<std::string>> commit_graph_heads(const CommitGraph& graph) {
  const Peel* counted = counted_children(graph);
  if (!counted) return std::nullopt;
  const Peel& peel = *counted;
  std::vector<std::string> out;
  unsigned char id[64];
  for (const std::uint32_t pos : peel.childless()) {
    const Layer& layer = graph.layers[layer_of(graph.layers, pos)];
    if (!read_ids(layer, graph.hash_size, static_cast<std::uint32_t>(pos - layer.first), 1, id)) {
      graph.unread = true;
      return std::nullopt;
    }
    out.push_back(base::hex({reinterpret_cast<const char*>(id), graph.hash_size}));
  }
  return out;
}

std::optional<GraphCounts> count_in_commit_graph(const CommitGraph& graph,
                                                 const std::optional<std::vector<std::string>>& head_starts,
                                                 std::span<const std::string> tips) {
  std::vector<std::uint32_t> starts;
  std::string raw;
  bool unread = false;
  const auto add = [&](const std::string& id) {
    if (id.size() != 2 * graph.hash_size || !base::unhex(id, raw)) return false;
    auto pos = position_of(graph.layers, raw, unread);
    if (pos) starts.push_back(*pos);
    return pos.has_value();
  };
  if (head_starts && !std::ranges::all_of(*head_starts, add)) return std::nullopt;
  if (!std::ranges::all_of(tips, add)) return std::nullopt;
  const Peel* children = counted_children(graph);
  if (!children) return std::nullopt;
  auto counted = Peel(*children).count(starts, head_starts ? std::optional(head_starts->size()) : std::nullopt);
  if (!counted || unread || graph.unread) return std::nullopt;
  return counted;
}

std::optional<GraphCounts> count_in_commit_graph(const CommitGraph& graph, const std::optional<std::string>& head,
                                                 std::span<const std::string> tips) {
  if (!head && tips.empty()) return std::nullopt;
  return count_in_commit_graph(graph, head ? std::optional(std::vector{*head}) : std::nullopt, tips);
}

std::optional<GraphCounts> count_in_commit_graph(const fs::path& objects, const std::optional<std::string>& head,
                                                 std::span<const std::string> tips) {
  auto graph = open_commit_graph(objects);
  if (!graph) return std::nullopt;
  return count_in_commit_graph(*graph, head, tips);
}

}  // namespace tavik::engine::repos
