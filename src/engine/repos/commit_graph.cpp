#include "engine/repos/commit_graph.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/hash.hpp"

namespace tavik::engine::repos {

namespace fs = std::filesystem;

// One graph file, its chunks checked against each other; offsets into
// `bytes`.
struct CommitGraphLayer {
  std::string_view bytes;  // of `storage`
  std::unique_ptr<char[]> storage;
  std::uint64_t first = 0;  // the position of its first commit in the whole graph
  std::uint32_t count = 0;
  std::size_t fanout = 0, ids = 0, data = 0, edges = 0;
  std::size_t edge_count = 0;

  const unsigned char* at(std::size_t offset) const {
    return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  }
};

namespace {

// The file layout: a header of 8 bytes ("CGPH", version 1, the hash's
// version, the number of chunks, the number of base layers), a table of
// chunks (a 4-byte id and an 8-byte offset each, then an entry of id 0
// whose offset ends the last chunk), the chunks, and the hash of all that
// came before. Numbers are big-endian.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTableEntry = 12;
constexpr std::uint32_t kNoParent = 0x70000000;
// In a commit's second parent: its parents from the second on are listed in
// the extra edges from this index. In an extra edge: the list's last one.
constexpr std::uint32_t kFlag = 0x80000000;
// Larger graphs (their files together), and longer chains, are left to
// git: the count holds a graph's every byte in memory while it runs.
constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxLayers = 512;

constexpr std::uint32_t chunk_id(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
         std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint64_t be64(const unsigned char* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

// A file's bytes, read into storage nothing else fills first.
struct FileBytes {
  std::unique_ptr<char[]> storage;
  std::size_t size = 0;
  std::string_view view() const { return {storage.get(), size}; }
};

// The whole of a regular file no larger than what is left of `budget`,
// which it then takes; none otherwise or when it cannot be read whole.
std::optional<FileBytes> read_file(const fs::path& path, std::size_t& budget) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<FileBytes> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= budget) {
    FileBytes bytes{std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(st.st_size)),
                    static_cast<std::size_t>(st.st_size)};
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size) {
      const ssize_t n = ::read(fd, bytes.storage.get() + got, bytes.size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // A file that grew while read is not the file that was measured.
    char extra = 0;
    if (!failed && ::read(fd, &extra, 1) == 0) {
      budget -= bytes.size;
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// Whether the last `hash_size` bytes of `bytes` are the hash of the rest.
bool checksum_holds(std::string_view bytes, std::size_t hash_size) {
  if (bytes.size() < hash_size) return false;
  const EVP_MD* md = hash_size == 20 ? EVP_sha1() : EVP_sha256();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size() - hash_size, digest.data(), &size, md, nullptr) != 1 || size != hash_size)
    return false;
  return std::memcmp(digest.data(), bytes.data() + bytes.size() - hash_size, hash_size) == 0;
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

// `bytes` as a layer whose commits start at position `first`, over the
// layers whose hashes `bases` lists (in order, the first the oldest). Its
// checksum is not checked here.
std::optional<Layer> read_layer(FileBytes bytes, std::size_t hash_size, std::uint64_t first,
                                const std::vector<std::string>& bases) {
  Layer out;
  out.bytes = bytes.view();
  out.storage = std::move(bytes.storage);
  out.first = first;
  const std::string_view b = out.bytes;
  if (b.size() < kHeader + kTableEntry + hash_size || hash_size_of(b) != hash_size) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  const std::size_t chunks = byte(6);
  if (byte(7) != bases.size()) return std::nullopt;
  const std::size_t table_end = kHeader + (chunks + 1) * kTableEntry;
  const std::size_t body_end = b.size() - hash_size;
  if (table_end > body_end) return std::nullopt;

  struct Span {
    std::size_t offset = 0, size = 0;
    bool found = false;
  };
  Span fanout, ids, data, edges, base;
  for (std::size_t i = 0; i < chunks; ++i) {
    const unsigned char* entry = out.at(kHeader + i * kTableEntry);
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
    *span = Span{static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin), true};
  }
  if (be32(out.at(kHeader + chunks * kTableEntry)) != 0) return std::nullopt;
  if (!fanout.found || !ids.found || !data.found || fanout.size != 256 * 4) return std::nullopt;

  std::uint32_t last = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t n = be32(out.at(fanout.offset + 4 * i));
    if (n < last) return std::nullopt;
    last = n;
  }
  out.count = last;
  if (first + out.count >= kNoParent) return std::nullopt;
  if (ids.size != std::size_t{out.count} * hash_size || data.size != std::size_t{out.count} * (hash_size + 16))
    return std::nullopt;
  if (edges.found && edges.size % 4 != 0) return std::nullopt;
  if (!bases.empty()) {
    if (!base.found || base.size != bases.size() * hash_size) return std::nullopt;
    for (std::size_t i = 0; i < bases.size(); ++i)
      if (b.substr(base.offset + i * hash_size, hash_size) != bases[i]) return std::nullopt;
  }
  out.fanout = fanout.offset;
  out.ids = ids.offset;
  out.data = data.offset;
  out.edges = edges.offset;
  out.edge_count = edges.found ? edges.size / 4 : 0;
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
    auto bytes = read_file(single, budget);
    if (!bytes) return std::nullopt;
    const auto hash_size = hash_size_of(bytes->view());
    if (!hash_size) return std::nullopt;
    auto layer = read_layer(std::move(*bytes), *hash_size, 0, {});
    if (!layer) return std::nullopt;
    out.push_back(std::move(*layer));
    return std::pair{std::move(out), *hash_size};
  }
  const fs::path folder = objects / "info" / "commit-graphs";
  auto chain = read_file(folder / "commit-graph-chain", budget);
  if (!chain || chain->size == 0 || chain->view().back() != '\n') return std::nullopt;
  std::vector<std::string> bases;
  std::uint64_t first = 0;
  std::size_t hash_size = 0;
  for (std::string_view rest = chain->view(); !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::string hash;
    if (line.size() != 40 && line.size() != 64) return std::nullopt;
    if (hash_size == 0) hash_size = line.size() / 2;
    if (line.size() != 2 * hash_size || !base::unhex(line, hash) || out.size() == kMaxLayers) return std::nullopt;
    auto bytes = read_file(folder / ("graph-" + std::string(line) + ".graph"), budget);
    // A layer is named by its checksum.
    if (!bytes || bytes->size < hash_size || bytes->view().substr(bytes->size - hash_size) != hash) return std::nullopt;
    auto layer = read_layer(std::move(*bytes), hash_size, first, bases);
    if (!layer) return std::nullopt;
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

// The position of the commit `id` (raw bytes) in the graph.
std::optional<std::uint32_t> position_of(const std::vector<Layer>& layers, std::string_view id) {
  const std::size_t hash_size = id.size();
  const auto top = static_cast<std::uint8_t>(id[0]);
  for (const Layer& layer : layers) {
    std::uint32_t lo = top == 0 ? 0 : be32(layer.at(layer.fanout + 4 * (top - 1)));
    std::uint32_t hi = be32(layer.at(layer.fanout + 4 * top));
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(layer.at(layer.ids + std::size_t{mid} * hash_size), id.data(), hash_size);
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
bool for_each_parent(const Layer& layer, std::size_t hash_size, std::uint32_t pos, std::size_t& edges_left, F&& f) {
  const std::uint64_t limit = layer.first + layer.count;  // parents are in this layer or below
  const unsigned char* record = layer.at(layer.data + (pos - layer.first) * (hash_size + 16) + hash_size);
  const std::uint32_t first = be32(record), second = be32(record + 4);
  if (first != kNoParent) {
    if (first >= limit || !f(first)) return false;
  }
  if (second == kNoParent) return true;
  if (!(second & kFlag)) return second < limit && f(second);
  for (std::size_t e = second & ~kFlag;; ++e) {
    if (e >= layer.edge_count || edges_left == 0) return false;
    --edges_left;
    const std::uint32_t edge = be32(layer.at(layer.edges + 4 * e));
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
  Peel(const std::vector<Layer>& layers, std::size_t hash_size) : layers_(layers), hash_size_(hash_size) {
    for (const Layer& layer : layers) total_ += layer.count;
    children_ = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(total_));
  }

  // A count from the children `counted` counted, nothing taken away yet.
  Peel(const Peel& counted)
      : layers_(counted.layers_),
        hash_size_(counted.hash_size_),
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
        if (!for_each_parent(layer, hash_size_, pos, edges_left, [&](std::uint32_t parent) {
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
      if (!for_each_parent(layers_[l], hash_size_, pos, edges_left_[l], [&](std::uint32_t parent) {
            if (--children_[parent] == 0 && !start_[parent]) stack_.push_back(parent);
            return true;
          }))
        return false;
    }
    return true;
  }

  const std::vector<Layer>& layers_;
  std::size_t hash_size_;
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
  // Its commits' children, counted once for every count asked of it; none
  // when the graph leads outside itself.
  mutable std::once_flag children_once;
  mutable std::optional<Peel> children;
  // Whether every file's checksum holds; asked once the counts are made.
  std::shared_future<bool> sound;
};

namespace {

const Peel* counted_children(const CommitGraph& graph) {
  std::call_once(graph.children_once, [&] {
    graph.children.emplace(graph.layers, graph.hash_size);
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
  const auto check = [graph = graph.get()] {
    return std::ranges::all_of(graph->layers,
                               [&](const Layer& l) { return checksum_holds(l.bytes, graph->hash_size); });
  };
  // The layers' bytes do not move once read, and the check ends before
  // they go: `sound` is the graph's last member, so it goes first, and the
  // last holder of an asynchronous result waits for it.
  try {
    graph->sound = std::async(std::launch::async, check).share();
  } catch (const std::system_error&) {
    graph->sound = std::async(std::launch::deferred, check).share();
  }
  return graph;
}

bool commit_graph_holds(const CommitGraph& graph, std::string_view id) {
  std::string raw;
  return id.size() == 2 * graph.hash_size && base::unhex(id, raw) && position_of(graph.layers, raw).has_value();
}

std::optional<std::vector<std::string>> commit_graph_heads(const CommitGraph& graph) {
  const Peel* counted = counted_children(graph);
  if (!counted) return std::nullopt;
  const Peel& peel = *counted;
  std::vector<std::string> out;
  for (const std::uint32_t pos : peel.childless()) {
    const Layer& layer = graph.layers[layer_of(graph.layers, pos)];
    const unsigned char* id = layer.at(layer.ids + (pos - layer.first) * graph.hash_size);
    out.push_back(base::hex({reinterpret_cast<const char*>(id), graph.hash_size}));
  }
  if (!graph.sound.get()) return std::nullopt;
  return out;
}

std::optional<GraphCounts> count_in_commit_graph(const CommitGraph& graph,
                                                 const std::optional<std::vector<std::string>>& head_starts,
                                                 std::span<const std::string> tips) {
  std::vector<std::uint32_t> starts;
  std::string raw;
  const auto add = [&](const std::string& id) {
    if (id.size() != 2 * graph.hash_size || !base::unhex(id, raw)) return false;
    auto pos = position_of(graph.layers, raw);
    if (pos) starts.push_back(*pos);
    return pos.has_value();
  };
  if (head_starts && !std::ranges::all_of(*head_starts, add)) return std::nullopt;
  if (!std::ranges::all_of(tips, add)) return std::nullopt;
  const Peel* children = counted_children(graph);
  if (!children) return std::nullopt;
  auto counted = Peel(*children).count(starts, head_starts ? std::optional(head_starts->size()) : std::nullopt);
  if (!counted || !graph.sound.get()) return std::nullopt;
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
