// Counts from commit-graph files, against git's own on real repositories,
// and graph files damaged or made up to mislead.

#include "engine/history/commit_graph.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/deep_chain.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::git_in;
using tavik::testing::git_runs;

// Commits made with git, each of its own message.
struct Builder {
  fs::path repo;
  std::string format;
  std::string tree;
  int made = 0;

  explicit Builder(fs::path at, const std::string& object_format = "sha1")
      : repo(std::move(at)), format(object_format) {
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main", "--object-format=" + format});
    tree = git_in(repo, {"mktree"});
  }
  std::string commit(const std::vector<std::string>& parents) {
    std::vector<std::string> args{"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree,
                                  "-m", "commit " + std::to_string(++made)};
    for (const auto& p : parents) {
      args.emplace_back("-p");
      args.push_back(p);
    }
    return git_in(repo, args);
  }
  // `n` commits in a line on `from` (none: a new root); the last one. A
  // longer line is made by one git run, with the commits commit-tree makes.
  std::string line(std::string from, int n) {
    if (n <= 2) {
      for (int i = 0; i < n; ++i) from = commit(from.empty() ? std::vector<std::string>{} : std::vector{from});
      return from;
    }
    const std::string when = std::to_string(std::time(nullptr)) + " +0000";
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      stream += commit_command(i, "t <t@t> " + when, "commit " + std::to_string(++made) + "\n");
      if (i > 1) {
        stream += "from :" + std::to_string(i - 1) + "\n";
      } else if (!from.empty()) {
        stream += "from " + from + "\n";
      }
      stream += "\n";
    }
    const std::vector<std::string> ids = imported(stream, true);
    return ids.empty() ? std::string() : ids.back();
  }
  void ref(const std::string& name, const std::string& object) { git_in(repo, {"update-ref", name, object}); }
  // The commit `rev` names.
  std::string tip(const std::string& rev) { return git_in(repo, {"rev-parse", rev}); }
  // `n` commits in a line on `branch`, which moves to the last.
  void grow(const std::string& branch, int n) { ref("refs/heads/" + branch, line(tip(branch), n)); }
  // `n` commits on `branch`, made at once by git fast-import: a line in
  // which every 97th commit also merges the one 40 before it, packed.
  void long_line(const std::string& branch, int n) {
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      stream += "commit refs/heads/" + branch + "\nmark :" + std::to_string(i) + "\ncommitter t <t@t> " +
                std::to_string(1'600'000'000 + i) + " +0000\ndata 0\n";
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      if (i > 40 && i % 97 == 0) stream += "merge :" + std::to_string(i - 40) + "\n";
      stream += "\n";
    }
    imported(stream, false);
    made += n;
  }
  // A fast-import command making the commit marked `mark` on a branch of
  // the import's own, which `imported` removes again, by `who` (a name, a
  // mail and a date) with `message`; its parents follow.
  static std::string commit_command(int mark, const std::string& who, const std::string& message) {
    return "commit " + std::string(kImportBranch) + "\nmark :" + std::to_string(mark) + "\nauthor " + who +
           "\ncommitter " + who + "\ndata " + std::to_string(message.size()) + "\n" + message;
  }
  // What git fast-import writes for `stream`, each object loose (as
  // commit-tree leaves it) or all in a pack: the commit ids of its marks,
  // in order.
  std::vector<std::string> imported(std::string stream, bool loose) {
    const std::string zeros(format == "sha256" ? 64 : 40, '0');
    stream += "reset " + std::string(kImportBranch) + "\nfrom " + zeros + "\n\n";
    const fs::path commands = repo.parent_path() / (repo.filename().string() + ".stream");
    const fs::path marks = repo.parent_path() / (repo.filename().string() + ".marks");
    tavik::testing::write_file(commands, stream);
    // Fast-import sets up and frees a compressor for every object; with
    // glibc's default trim threshold each free hands the memory back to
    // the kernel and the next object faults it in again, which is most of
    // what a long line costs. The repository it writes is the same either
    // way.
    auto run = platform::run_program(
        "sh",
        {"-c", "GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 exec git -c fastimport.unpackLimit=" +
                   std::string(loose ? "2147483647" : "0") + " fast-import --quiet --export-marks=\"$0\" < \"$1\"",
         marks.string(), commands.string()},
        repo);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : "no git");
    std::vector<std::string> ids;
    std::ifstream in(marks);
    for (std::string mark, id; in >> mark >> id;) {
      const auto at = std::stoul(mark.substr(1)) - 1;
      if (ids.size() <= at) ids.resize(at + 1);
      ids[at] = id;
    }
    fs::remove(commands);
    fs::remove(marks);
    return ids;
  }
  static constexpr std::string_view kImportBranch = "refs/builder/import";
  void graph(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"commit-graph", "write", "--reachable"};
    args.insert(args.end(), extra.begin(), extra.end());
    git_in(repo, args);
  }
};

// Merges, an octopus of four, three roots (one merged in, one on a branch
// of its own), annotated and plain tags, tags of a tree and of a blob.
void make_many_shapes(Builder& b) {
  const std::string base = b.line("", 6);
  const std::string side = b.line(base, 3);
  std::string main = b.commit({b.line(base, 2), side});
  const std::string o1 = b.line(main, 2), o2 = b.line(main, 1), o3 = b.line(main, 3);
  main = b.commit({b.line(main, 1), o1, o2, o3});
  const std::string other_root = b.line("", 4);
  main = b.commit({main, other_root});
  main = b.line(main, 2);
  b.ref("refs/heads/main", main);
  b.ref("refs/heads/side", side);
  b.ref("refs/heads/lonely", b.line("", 3));
  b.ref("refs/remotes/origin/main", b.line(o2, 2));
  b.ref("refs/tags/plain", b.line(o3, 1));
  git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "annotated", "annotated",
                  b.line(base, 2)});
  git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "a tree", "of-tree", b.tree});
  b.ref("refs/tags/plain-tree", b.tree);
  const std::string blob = git_in(b.repo, {"hash-object", "-w", "--stdin"});
  b.ref("refs/tags/blob", blob);
}

// The history of make_many_shapes in the fresh repository of `b`: made by
// git once for each object format, then copied, since the many git runs
// that make it are most of what these cases cost and every case starts
// from the same shapes.
void many_shapes(Builder& b) {
  if (b.made != 0) {
    make_many_shapes(b);
    return;
  }
  struct Made {
    std::unique_ptr<tavik::testing::TempDir> dir;
    int commits = 0;
  };
  static std::map<std::string, Made> made;
  auto it = made.find(b.format);
  if (it == made.end()) {
    auto dir = std::make_unique<tavik::testing::TempDir>();
    Builder once(dir->path() / "repo", b.format);
    make_many_shapes(once);
    it = made.emplace(b.format, Made{std::move(dir), once.made}).first;
  }
  fs::remove_all(b.repo / ".git");
  fs::copy(it->second.dir->path() / "repo" / ".git", b.repo / ".git", fs::copy_options::recursive);
  b.made = it->second.commits;
}

std::string read_bytes(const fs::path& file) { return *base::read_file(file); }

// Replaces `file` (git writes its graph files read-only).
void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::remove(file);
  tavik::testing::write_file(file, bytes);
}

std::uint64_t count_by_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"rev-list", "--count"});
  return std::stoull(git_in(repo, args));
}

// Whether git was asked for a count (the base comparison's ahead/behind
// counts, "--left-right", are not the page's counts).
bool any_count(const std::vector<std::string>& runs) {
  return std::ranges::any_of(runs,
                             [](const std::string& r) { return r.find(" rev-list --count") != std::string::npos; });
}

// Whether git was asked for the parents of the commits the graph does not
// hold.
bool lists_parents(const std::vector<std::string>& runs) {
  return std::ranges::any_of(
      runs, [](const std::string& r) { return r.find(" rev-list --parents") != std::string::npos; });
}

// The file of the loose object `id` in `b`'s repository.
fs::path loose_object(const Builder& b, const std::string& id) {
  return b.repo / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

// `make`, then every object packed and no loose one kept: the commits made
// since the graph was written are found only in a pack.
std::function<void(Builder&)> then_packed(std::function<void(Builder&)> make) {
  return [make = std::move(make)](Builder& b) {
    make(b);
    git_in(b.repo, {"repack", "-a", "-d", "-q"});
  };
}

// Two commits on main made since the graph was written, packed, and in
// place of the newer one's loose object what `lay` leaves there, given the
// bytes that object held; git reads the commit from its pack.
std::function<void(Builder&)> packed_with_loose(
    std::function<void(Builder&, const fs::path&, const std::string&)> lay) {
  return [lay = std::move(lay)](Builder& b) {
    many_shapes(b);
    b.graph();
    const std::string tip = b.line(b.tip("main"), 2);
    b.ref("refs/heads/main", tip);
    const std::string bytes = read_bytes(loose_object(b, tip));
    git_in(b.repo, {"repack", "-a", "-d", "-q"});
    ASSERT_FALSE(fs::exists(loose_object(b, tip)));
    fs::create_directories(loose_object(b, tip).parent_path());
    lay(b, loose_object(b, tip), bytes);
  };
}

// `n` commits made on main since the graph was written, every fifth of
// them a root of a branch of its own instead, with messages of many lengths
// and letters, dated alike in every run: their loose objects' deflated
// streams end at many places in their last bytes.
void many_lengths(Builder& b, int n) {
  const std::string branch(Builder::kImportBranch);
  std::string main = b.tip("main");  // the next commit's parent: an id, then a mark
  std::string stream;
  std::uint32_t seed = 7;
  for (int i = 0; i < n; ++i) {
    std::string message;
    for (int k = 1 + i * 37 % 300; k > 0; --k) {
      seed = seed * 1103515245 + 12345;
      message += static_cast<char>("abcdefghij klmnopqrstuvwxyz .,-\n"[seed >> 27]);
    }
    const bool root = i % 5 == 4;
    const std::string mark = ":" + std::to_string(i + 1);
    if (root) stream += "reset " + branch + "\n\n";  // the next commit has no parent
    stream += Builder::commit_command(i + 1, "t <t@t> 1700000000 +0000", message + std::to_string(i) + "\n");
    if (!root) stream += "from " + main + "\n";
    stream += "\n";
    if (root)
      stream += "reset refs/heads/root" + std::to_string(i) + "\nfrom " + mark + "\n\n";
    else
      main = mark;
  }
  stream += "reset refs/heads/main\nfrom " + main + "\n\n";
  b.imported(stream, true);
}

bool sha256_works() {
  tavik::testing::TempDir dir;
  auto out = platform::run_program("git", {"init", "-q", "--object-format=sha256", (dir / "r").string()}, dir.path());
  return out && out->status.success();
}

// A first page in a fresh engine gives git's counts on every kind of
// repository; where the commit-graph holds every tip, and nothing but the
// graph decides what they reach, it counts without asking git. Commits
// newer than the graph are read from their loose objects when they all are
// loose ones that read whole and hash to their ids. Else those that only
// HEAD reaches from its own commit are counted from the parents the page's
// log printed when they are all on the page; git lists them when one is
// beyond it, and at once when another tip is newer than the graph too.
TEST(GitHistory, AColdFirstPageCountsFromTheCommitGraphWhereItHoldsEveryTip) {
  struct Case {
    std::string what;
    std::function<void(Builder&)> make;
    bool from_graph;
    std::string format = "sha1";
    std::uint64_t limit = 3;
    std::optional<bool> parents_listed;  // none: either, by where git's order puts them
  };
  const std::vector<Case> cases = {
      {"merges, an octopus, several roots, tags of all kinds",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
       },
       true},
      {"a split chain of three layers",
       [](Builder& b) {
         std::string main = b.line("", 5);
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         const std::string a = b.line(main, 2), c = b.line(main, 3), d = b.line(b.line("", 2), 1);
         main = b.commit({b.line(main, 1), a, c, d});
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         b.ref("refs/heads/main", b.commit({b.line(main, 2), b.line(a, 2)}));
         b.ref("refs/heads/topic", b.line(c, 4));
         b.graph({"--split=no-merge"});
         std::ifstream chain(b.repo / ".git" / "objects" / "info" / "commit-graphs" / "commit-graph-chain");
         int layers = 0;
         for (std::string l; std::getline(chain, l);) ++layers;
         ASSERT_EQ(layers, 3);
       },
       true},
      {"commits newer than the graph",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 2);
       },
       true},
      {"a branch newer than the graph, of a root of its own",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.ref("refs/heads/new", b.line("", 2));
       },
       true},
      {"a new merge of an old branch and a new one",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string fresh = b.line(b.tip("side"), 3);
         b.ref("refs/heads/main", b.commit({b.tip("main"), fresh}));
       },
       true},
      {"a new merge of a commit only a deleted branch held, and a new root",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string lonely = b.tip("lonely");
         git_in(b.repo, {"branch", "-D", "lonely"});
         b.ref("refs/heads/main", b.commit({b.tip("main"), b.line(lonely, 1), b.line("", 2)}));
       },
       true},
      {"a branch deleted and one made again on an old commit",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"branch", "-D", "side"});
         b.ref("refs/heads/side", b.tip("main~3"));
         b.ref("refs/heads/next", b.line(b.tip("main~5"), 2));
       },
       true},
      {"new commits only a tag reaches",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "new",
                         "new-annotated", b.line(b.tip("side"), 2)});
         b.ref("refs/tags/new-plain", b.line(b.tip("lonely"), 1));
       },
       true},
      {"HEAD detached at a new commit no ref reaches",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"update-ref", "--no-deref", "HEAD", b.line(b.tip("side"), 2)});
       },
       true},
      {"HEAD detached at a new root, and new commits on the refs",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("side", 2);
         git_in(b.repo, {"update-ref", "--no-deref", "HEAD", b.line("", 3)});
       },
       true},
      {"new commits on a split chain",
       [](Builder& b) {
         std::string main = b.line("", 5);
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         main = b.commit({b.line(main, 1), b.line(main, 2)});
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         b.ref("refs/heads/main", b.commit({b.line(main, 2), b.line(b.tip("main~3"), 1)}));
       },
       true},
      {"new commits beyond the page, and a commit the graph holds gone from the objects: counted by git, "
       "packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         const std::string gone = b.line(b.tip("side"), 1);
         b.ref("refs/heads/gone", gone);
         b.graph();
         git_in(b.repo, {"update-ref", "-d", "refs/heads/gone"});
         fs::remove(b.repo / ".git" / "objects" / gone.substr(0, 2) / gone.substr(2));
         b.grow("main", 6);
       }),
       false, "sha1", 3, true},
      // The commit nothing reaches any more is not counted, whether its
      // object is there or not.
      {"new commits on the page, and a commit the graph holds gone from the objects",
       [](Builder& b) {
         many_shapes(b);
         const std::string gone = b.line(b.tip("side"), 1);
         b.ref("refs/heads/gone", gone);
         b.graph();
         git_in(b.repo, {"update-ref", "-d", "refs/heads/gone"});
         fs::remove(b.repo / ".git" / "objects" / gone.substr(0, 2) / gone.substr(2));
         b.grow("main", 1);
       },
       true, "sha1", 200, false},
      {"new commits on HEAD's branch, all on the page",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 2);
       },
       true, "sha1", 200, false},
      // More of them than git writes at once: their parents are read from
      // several pieces of the log as it arrives.
      {"new commits on HEAD's branch, past the log's first piece, all on the page, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 150);
       }),
       true, "sha1", 200, false},
      {"new commits and a new branch of a root of its own, all on the page: the other tip's listed, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 2);
         b.ref("refs/heads/new", b.line("", 2));
       }),
       true, "sha1", 200, true},
      {"new merges of new commits, an octopus with a new root, all on the page, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string fresh = b.line(b.tip("side"), 2);
         const std::string merged = b.commit({b.line(b.tip("main"), 1), fresh, b.line("", 2)});
         b.ref("refs/heads/main", b.commit({b.line(merged, 1), b.line(fresh, 1)}));
       }),
       true, "sha1", 200, false},
      {"HEAD detached at a new merge of new commits, all on the page, packed", then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string merged = b.commit({b.line(b.tip("side"), 1), b.line(b.tip("lonely"), 2)});
         git_in(b.repo, {"update-ref", "--no-deref", "HEAD", b.line(merged, 1)});
       }),
       true, "sha1", 200, false},
      {"an annotated tag of a new commit beside HEAD's new commits: the tag's listed, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 1);
         git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "new",
                         "new-annotated", b.line(b.tip("lonely"), 2)});
       }),
       true, "sha1", 200, true},
      {"a new commit on an old one the graph never held, all on the page",
       [](Builder& b) {
         many_shapes(b);
         const std::string unreached = b.line(b.tip("side"), 2);
         b.graph();
         b.ref("refs/heads/main", b.commit({b.tip("main"), b.line(unreached, 1)}));
       },
       true, "sha1", 200, false},
      {"new commits in a line longer than the page, packed", then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 6);
       }),
       true, "sha1", 3, true},
      {"a new commit on an old branch beside new commits on main, a page of one, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("side", 1);
         b.grow("main", 3);
       }),
       true, "sha1", 0, true},
      // The same commits as loose objects, as commits made here are: read
      // from them, with no git run for their parents.
      {"new commits beyond the page, and a commit the graph holds gone from the objects: read from their "
       "objects",
       [](Builder& b) {
         many_shapes(b);
         const std::string gone = b.line(b.tip("side"), 1);
         b.ref("refs/heads/gone", gone);
         b.graph();
         git_in(b.repo, {"update-ref", "-d", "refs/heads/gone"});
         fs::remove(loose_object(b, gone));
         b.grow("main", 6);
       },
       true, "sha1", 3, false},
      {"new commits and a new branch of a root of its own, all on the page: read from their objects",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 2);
         b.ref("refs/heads/new", b.line("", 2));
       },
       true, "sha1", 200, false},
      {"new merges of new commits, an octopus with a new root, beyond the page: read from their objects",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string fresh = b.line(b.tip("side"), 2);
         const std::string merged = b.commit({b.line(b.tip("main"), 1), fresh, b.line("", 2)});
         b.ref("refs/heads/main", b.commit({b.line(merged, 1), b.line(fresh, 1)}));
         b.ref("refs/heads/side", b.line(fresh, 1));
       },
       true, "sha1", 2, false},
      {"an annotated tag of a new commit beside HEAD's new commits: read from their objects",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("main", 1);
         git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "new",
                         "new-annotated", b.line(b.tip("lonely"), 2)});
       },
       true, "sha1", 200, false},
      {"a new commit on an old branch beside new commits on main, a page of one: read from their objects",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.grow("side", 1);
         b.grow("main", 3);
       },
       true, "sha1", 0, false},
      {"many new commits of many lengths, new roots among them, beyond the page: read from their objects",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         many_lengths(b, 150);
       },
       true, "sha1", 3, false},
      {"SHA-256: many new commits of many lengths, new roots among them: read from their objects",
       [](Builder& b) {
         b.ref("refs/heads/main", b.line("", 3));
         b.graph();
         many_lengths(b, 150);
       },
       true, "sha256", 3, false},
      // A loose object that is not the commit git reads from its pack is
      // never taken for it: each would count other commits.
      {"a new commit packed, in place of its loose object another commit's",
       packed_with_loose([](Builder& b, const fs::path& file, const std::string&) {
         fs::copy_file(loose_object(b, b.line("", 1)), file);
       }),
       true, "sha1", 200, false},
      {"a new commit packed, in place of its loose object the same cut short",
       packed_with_loose([](Builder&, const fs::path& file, const std::string& bytes) {
         write_bytes(file, bytes.substr(0, bytes.size() - 6));
       }),
       true, "sha1", 200, false},
      {"a new commit packed, in place of its loose object the same with a byte changed",
       packed_with_loose([](Builder&, const fs::path& file, const std::string& bytes) {
         std::string changed = bytes;
         changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x10);
         write_bytes(file, changed);
       }),
       true, "sha1", 200, false},
      {"a new commit packed, in place of its loose object a FIFO",
       packed_with_loose([](Builder&, const fs::path& file, const std::string&) {
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       }),
       true, "sha1", 200, false},
      {"a new commit packed, in place of its loose object a folder",
       packed_with_loose(
           [](Builder&, const fs::path& file, const std::string&) { fs::create_directory(file); }),
       true, "sha1", 200, false},
      {"a deleted branch the graph still holds",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"branch", "-D", "lonely"});
       },
       true},
      {"HEAD detached at a commit no ref reaches",
       [](Builder& b) {
         many_shapes(b);
         b.ref("refs/heads/gone", b.line(b.tip("side"), 3));
         b.graph();
         git_in(b.repo, {"update-ref", "--no-deref", "HEAD", b.tip("gone")});
         git_in(b.repo, {"update-ref", "-d", "refs/heads/gone"});
       },
       true},
      {"an unborn HEAD beside refs",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"symbolic-ref", "HEAD", "refs/heads/unborn"});
       },
       true},
      {"a tag of a tag",
       [](Builder& b) {
         many_shapes(b);
         git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "again", "again",
                         "annotated"});
         b.graph();
       },
       false},
      {"grafts",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         std::ofstream(b.repo / ".git" / "info" / "grafts") << b.tip("main~2") << "\n";
       },
       false},
      {"a replaced commit",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"replace", "--graft", b.tip("main~1")});
       },
       false},
      // Git's own count does not read the trailing hash either; what the
      // count reads is checked for its structure.
      {"a graph whose trailing hash is damaged, all else whole",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const fs::path file = b.repo / ".git" / "objects" / "info" / "commit-graph";
         std::string bytes = read_bytes(file);
         bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
         write_bytes(file, bytes);
       },
       true},
      {"no graph", [](Builder& b) { many_shapes(b); }, false},
      {"a long history with merges, read from the graph in steps",
       [](Builder& b) {
         b.long_line("main", 9000);
         b.ref("refs/heads/side", b.tip("main~5000"));
         b.graph();
         b.grow("main", 2);
       },
       true},
      {"a history whose commit ids are looked up in the graph's file, with new commits on HEAD and beside, "
       "packed",
       then_packed([](Builder& b) {
         b.long_line("main", 56'000);
         b.ref("refs/heads/side", b.tip("main~28000"));
         b.graph();
         b.grow("main", 2);
         b.grow("side", 2);
       }),
       true, "sha1", 3, true},
      {"SHA-256: merges, an octopus, several roots, tags of all kinds",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
       },
       true, "sha256"},
      {"SHA-256: new commits, a new merge and a new root",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string fresh = b.line(b.tip("side"), 2);
         b.ref("refs/heads/main", b.commit({b.tip("main"), fresh, b.line("", 1)}));
       },
       true, "sha256", 3, false},
      {"SHA-256: new commits, a new merge and a new root, all on the page, packed",
       then_packed([](Builder& b) {
         many_shapes(b);
         b.graph();
         const std::string fresh = b.line(b.tip("side"), 2);
         b.ref("refs/heads/main", b.commit({b.tip("main"), fresh, b.line("", 1)}));
       }),
       true, "sha256", 200, false},
      {"SHA-256: a split chain",
       [](Builder& b) {
         const std::string main = b.line("", 4);
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         b.ref("refs/heads/main", b.commit({b.line(main, 2), b.line(main, 1), b.line("", 1)}));
         b.graph({"--split=no-merge"});
       },
       true, "sha256"},
  };
  const bool sha256 = sha256_works();
  tavik::testing::TempDir dir;
  const auto trace = dir / "trace";
  tavik::testing::ScopedEnv traced("GIT_TRACE2", trace.string());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.format == "sha256" && !sha256) continue;
    Builder b(dir / ("repo" + std::to_string(++n)), c.format);
    c.make(b);
    if (::testing::Test::HasFatalFailure()) return;
    auto repos = GitHistory::create(dir / ("data" + std::to_string(n)), "device");
    std::optional<std::uint64_t> total, head;
    const auto runs = git_runs(trace, [&] {
      auto page = repos->list_git_history(b.repo.string(), 0, c.limit);
      ASSERT_TRUE(page) << page.error().display();
      total = page->total_count;
      head = page->head_commit_count;
    });
    auto born = platform::run_program("git", {"rev-parse", "--verify", "-q", "HEAD"}, b.repo);
    ASSERT_TRUE(born);
    if (born->status.success()) {
      EXPECT_EQ(total, count_by_git(b.repo, {"HEAD", "--branches", "--remotes", "--tags"}));
      EXPECT_EQ(head, count_by_git(b.repo, {"HEAD"}));
    } else {
      EXPECT_EQ(total, count_by_git(b.repo, {"--branches", "--remotes", "--tags"}));
      EXPECT_FALSE(head);
    }
    EXPECT_EQ(any_count(runs), !c.from_graph) << ::testing::PrintToString(runs);
    if (c.parents_listed) {
      EXPECT_EQ(lists_parents(runs), *c.parents_listed) << ::testing::PrintToString(runs);
    }
  }
}


// The repository of `many_shapes` with its graph, and the commits its refs
// stand for.
struct Shaped {
  tavik::testing::TempDir dir;
  Builder b{dir / "repo"};
  std::vector<std::string> tips;
  fs::path objects = b.repo / ".git" / "objects";
  std::uint64_t total = 0;
  Shaped(std::vector<std::string> graph_args = {}) {
    many_shapes(b);
    std::istringstream refs(git_in(b.repo, {"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/remotes"}));
    for (std::string line; std::getline(refs, line);) tips.push_back(line);
    total = count_by_git(b.repo, {"--branches", "--remotes"});
    b.graph(std::move(graph_args));
  }
};

std::uint32_t get32(const std::string& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v >> 32));
  put32(b, at + 4, static_cast<std::uint32_t>(v));
}

// The table entry (at its offset in the file) of the chunk `id`.
std::size_t entry_of(const std::string& b, std::string_view id) {
  const std::size_t chunks = static_cast<unsigned char>(b[6]);
  for (std::size_t i = 0; i < chunks; ++i)
    if (std::string_view(b).substr(8 + 12 * i, 4) == id) return 8 + 12 * i;
  throw std::runtime_error("no chunk " + std::string(id));
}
std::size_t chunk_of(const std::string& b, std::string_view id) {
  const std::size_t e = entry_of(b, id);
  return static_cast<std::size_t>(std::uint64_t(get32(b, e + 4)) << 32 | get32(b, e + 8));
}

// The file's trailing SHA-1 made right again.
void reseal(std::string& b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(b.data(), b.size() - 20, digest, &size, EVP_sha1(), nullptr), 1);
  b.replace(b.size() - 20, 20, reinterpret_cast<const char*>(digest), 20);
}

// Every byte of the graph damaged in turn. Damage to its structure (the
// header, the table entries of the chunks counted and its end, the
// fanout's total) gives no count; damage elsewhere (commit ids, parents,
// the fanout's other entries, chunks not counted) gives none or a count
// within the graph, never a read outside it; the trailing hash is not read,
// as git's own count does not read it, so damage there changes nothing.
// The file cut short, grown or not a file: no count.
TEST(CommitGraph, ADamagedGraphGivesNoCountOrOneWithinIt) {
  Shaped s;
  const fs::path file = s.objects / "info" / "commit-graph";
  const std::string intact = read_bytes(file);
  auto counted = repos::count_in_commit_graph(s.objects, std::nullopt, s.tips);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->total, s.total);
  const std::size_t commits = get32(intact, chunk_of(intact, "OIDF") + 255 * 4);

  enum class Expect { None, NoneOrWithin, Same };
  std::vector<std::pair<std::size_t, std::size_t>> structure{{0, 8}};
  for (std::string_view id : {"OIDF", "OIDL", "CDAT"}) structure.emplace_back(entry_of(intact, id), 12);
  structure.emplace_back(8 + 12 * static_cast<std::size_t>(static_cast<unsigned char>(intact[6])), 12);
  structure.emplace_back(chunk_of(intact, "OIDF") + 255 * 4, 4);
  const auto expect_at = [&](std::size_t at) {
    if (at >= intact.size() - 20) return Expect::Same;
    for (const auto& [from, size] : structure)
      if (at >= from && at < from + size) return Expect::None;
    return Expect::NoneOrWithin;
  };
  for (std::size_t at = 0; at < intact.size(); ++at) {
    std::string bytes = intact;
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
    write_bytes(file, bytes);
    const auto damaged = repos::count_in_commit_graph(s.objects, std::nullopt, s.tips);
    switch (expect_at(at)) {
      case Expect::None:
        EXPECT_FALSE(damaged) << "byte " << at;
        break;
      case Expect::NoneOrWithin:
        if (damaged) {
          EXPECT_LE(damaged->total, commits) << "byte " << at;
        }
        break;
      case Expect::Same:
        ASSERT_TRUE(damaged) << "byte " << at;
        EXPECT_EQ(damaged->total, s.total) << "byte " << at;
        break;
    }
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{20}, std::size_t{40},
                           intact.size() / 2, intact.size() - 1}) {
    write_bytes(file, intact.substr(0, size));
    EXPECT_FALSE(repos::count_in_commit_graph(s.objects, std::nullopt, s.tips)) << "cut to " << size;
  }
  write_bytes(file, intact + "x");
  EXPECT_FALSE(repos::count_in_commit_graph(s.objects, std::nullopt, s.tips));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(repos::count_in_commit_graph(s.objects, std::nullopt, s.tips));
}

// A graph too large to hold (its files together) is left to git before any
// of it is read into memory: a repository's files are not the engine's to
// spend its memory on.
TEST(CommitGraph, AGraphTooLargeToHoldIsLeftToGitUnread) {
  Shaped s;
  const fs::path file = s.objects / "info" / "commit-graph";
  ASSERT_TRUE(repos::count_in_commit_graph(s.objects, std::nullopt, s.tips));
  // The graph's own head and table, then a sparse stretch that costs the
  // disk nothing and every byte of it in memory once read.
  fs::resize_file(file, std::uintmax_t{300} << 20);
  if (!tavik::testing::reset_peak_memory()) GTEST_SKIP() << "the system does not let its peak memory be reset";
  const auto before = tavik::testing::peak_memory();
  ASSERT_TRUE(before);
  EXPECT_FALSE(repos::count_in_commit_graph(s.objects, std::nullopt, s.tips));
  const auto after = tavik::testing::peak_memory();
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, std::size_t{64} << 20) << "peak went from " << *before << " to " << *after;
}

// A graph large enough for its ids to be looked up in its file, in one
// file and as the largest layer of a chain, counts and names its heads as
// git does; cut short once it is open, it gives neither rather than what
// ids it could not read would tell.
TEST(CommitGraph, IdsLookedUpInTheFileTellAsGitDoesOrNothing) {
  // The history is made once, and each case starts from a copy of it.
  tavik::testing::TempDir made;
  Builder once(made / "repo");
  once.long_line("main", 56'000);
  once.ref("refs/heads/side", once.tip("main~28000"));
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "a chain" : "one file");
    tavik::testing::TempDir dir;
    Builder b(dir / "repo");
    fs::remove_all(b.repo / ".git");
    fs::copy(once.repo / ".git", b.repo / ".git", fs::copy_options::recursive);
    b.made = once.made;
    if (split) {
      b.graph({"--split=no-merge"});
      b.grow("main", 3);
      b.graph({"--split=no-merge"});
    } else {
      b.graph();
    }
    const fs::path objects = b.repo / ".git" / "objects";
    const std::string head = b.tip("main");
    const std::vector<std::string> tips{head, b.tip("side")};
    auto graph = repos::open_commit_graph(objects);
    ASSERT_TRUE(graph);
    auto counted = repos::count_in_commit_graph(*graph, head, tips);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->total, count_by_git(b.repo, {"main", "side"}));
    EXPECT_EQ(counted->head, count_by_git(b.repo, {"main"}));
    EXPECT_EQ(repos::commit_graph_heads(*graph), std::optional(std::vector{head}));
    EXPECT_TRUE(repos::commit_graph_holds(*graph, b.tip("main~55999")));
    EXPECT_FALSE(repos::commit_graph_holds(*graph, std::string(40, '0')));

    auto cut = repos::open_commit_graph(objects);
    ASSERT_TRUE(cut);
    fs::path largest = objects / "info" / "commit-graph";
    if (split) {
      std::uintmax_t size = 0;
      for (const auto& entry : fs::directory_iterator(objects / "info" / "commit-graphs"))
        if (entry.path().extension() == ".graph" && entry.file_size() > size) {
          size = entry.file_size();
          largest = entry.path();
        }
    }
    fs::resize_file(largest, 0);
    EXPECT_FALSE(repos::count_in_commit_graph(*cut, head, tips));
    // A chain's head is in its newest layer, whose ids are held.
    if (!split) {
      EXPECT_FALSE(repos::commit_graph_heads(*cut));
    }
  }
}

// Graphs made up to mislead, their checksums right: no count, never a read
// outside the file or a walk without end.
TEST(CommitGraph, AMadeUpGraphIsNeverReadOutsideItself) {
  Shaped s;
  const fs::path file = s.objects / "info" / "commit-graph";
  const std::string intact = read_bytes(file);
  const std::size_t commits = get32(intact, chunk_of(intact, "OIDF") + 255 * 4);
  const std::size_t data = chunk_of(intact, "CDAT");
  const std::size_t record = 20 + 16;
  // The commit with extra edges (the octopus), and its second parent.
  std::size_t octopus = commits;
  for (std::size_t i = 0; i < commits; ++i)
    if (get32(intact, data + i * record + 24) & 0x80000000u) octopus = i;
  ASSERT_LT(octopus, commits);
  const std::size_t edges = chunk_of(intact, "EDGE");
  const std::size_t edge_entry = entry_of(intact, "EDGE");
  const std::size_t edges_end = static_cast<std::size_t>(std::uint64_t(get32(intact, edge_entry + 16)) << 32 |
                                                         get32(intact, edge_entry + 20));
  ASSERT_EQ((edges_end - edges) / 4, 3u);  // four parents: three extra edges

  struct Case {
    std::string what;
    std::function<void(std::string&)> change;
    bool surely_none = true;  // else: whatever it gives, within the graph
  };
  const std::vector<Case> cases = {
      {"the table runs past the end", [](std::string& b) { b[6] = static_cast<char>(255); }},
      {"a chunk starts past the end", [](std::string& b) { put64(b, entry_of(b, "OIDL") + 4, b.size() + 100); }},
      {"a chunk ends before it starts",
       [](std::string& b) { put64(b, entry_of(b, "OIDL") + 4, chunk_of(b, "CDAT") + 8); }},
      {"the table's last entry is a chunk", [](std::string& b) {
         const std::size_t chunks = static_cast<unsigned char>(b[6]);
         b.replace(8 + 12 * chunks, 4, "XTRA");
       }},
      {"the fanout goes down", [](std::string& b) { put32(b, chunk_of(b, "OIDF") + 200 * 4, 0xffffu); }},
      {"the fanout counts more commits than listed",
       [](std::string& b) { put32(b, chunk_of(b, "OIDF") + 255 * 4, 0x7fffffffu); }},
      {"a parent past the last commit",
       [&](std::string& b) {
         for (std::size_t i = 0; i < commits; ++i) put32(b, data + i * record + 20, commits + 10);
       }},
      {"a second parent past the last commit",
       [&](std::string& b) { put32(b, data + 0 * record + 24, commits); }},
      {"an extra edge past the list", [&](std::string& b) { put32(b, data + octopus * record + 24, 0x80000000u | 3); }},
      {"an edge list without its end",
       [&](std::string& b) { put32(b, edges + 8, get32(b, edges + 8) & 0x7fffffffu); }},
      {"an extra edge past the last commit",
       [&](std::string& b) { put32(b, edges + 4, 0x80000000u | (commits + 1)); }},
      {"every commit shares the octopus's edges",
       [&](std::string& b) {
         for (std::size_t i = 0; i < commits; ++i) put32(b, data + i * record + 24, 0x80000000u);
       }},
      {"two chunks of one kind", [](std::string& b) { b.replace(entry_of(b, "EDGE"), 4, "CDAT"); }},
      {"no commit data", [](std::string& b) { b.replace(entry_of(b, "CDAT"), 4, "XDAT"); }},
      {"base layers named in a single file", [](std::string& b) { b[7] = 1; }},
      {"another version", [](std::string& b) { b[4] = 2; }},
      {"another hash", [](std::string& b) { b[5] = 2; }},
      {"every commit its own parent",
       [&](std::string& b) {
         for (std::size_t i = 0; i < commits; ++i) put32(b, data + i * record + 20, static_cast<std::uint32_t>(i));
       },
       false},
      {"the commits in a ring",
       [&](std::string& b) {
         for (std::size_t i = 0; i < commits; ++i) {
           put32(b, data + i * record + 20, static_cast<std::uint32_t>((i + 1) % commits));
           put32(b, data + i * record + 24, 0x70000000u);
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = intact;
    c.change(bytes);
    reseal(bytes);
    write_bytes(file, bytes);
    const auto counted = repos::count_in_commit_graph(s.objects, std::nullopt, s.tips);
    if (c.surely_none) {
      EXPECT_FALSE(counted);
    } else if (counted) {
      EXPECT_LE(counted->total, commits);
    }
  }
}

// A chain of layers whose files are missing, out of order, renamed or
// damaged gives no count; whole, it gives git's.
TEST(CommitGraph, ABrokenChainOfLayersGivesNoCount) {
  tavik::testing::TempDir dir;
  Builder b(dir / "repo");
  std::string main = b.line("", 4);
  b.ref("refs/heads/main", main);
  b.graph({"--split=no-merge"});
  main = b.commit({b.line(main, 2), b.line(main, 1), b.line("", 2)});
  b.ref("refs/heads/main", main);
  b.graph({"--split=no-merge"});
  b.ref("refs/heads/main", b.line(main, 3));
  b.graph({"--split=no-merge"});
  const fs::path objects = b.repo / ".git" / "objects";
  const fs::path folder = objects / "info" / "commit-graphs";
  const fs::path chain_file = folder / "commit-graph-chain";
  const std::string chain = read_bytes(chain_file);
  std::vector<std::string> layers;
  std::istringstream lines(chain);
  for (std::string l; std::getline(lines, l);) layers.push_back(l);
  ASSERT_EQ(layers.size(), 3u);
  const std::vector<std::string> tips{b.tip("main")};
  const auto layer_file = [&](const std::string& hash) { return folder / ("graph-" + hash + ".graph"); };
  const std::string middle = read_bytes(layer_file(layers[1]));
  // A second layer of another repository's chain, over another base.
  Builder other(dir / "other");
  other.ref("refs/heads/main", other.line("", 3));
  other.graph({"--split=no-merge"});
  other.grow("main", 2);
  other.graph({"--split=no-merge"});
  const fs::path other_folder = other.repo / ".git" / "objects" / "info" / "commit-graphs";
  std::string foreign_name = read_bytes(other_folder / "commit-graph-chain");
  foreign_name = foreign_name.substr(foreign_name.find('\n') + 1, 40);
  const std::string foreign = read_bytes(other_folder / ("graph-" + foreign_name + ".graph"));

  auto whole = repos::count_in_commit_graph(objects, tips[0], {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head, count_by_git(b.repo, {"main"}));
  EXPECT_EQ(whole->total, whole->head);

  struct Case {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a layer missing", [&] { fs::remove(layer_file(layers[1])); }},
      {"the layers out of order",
       [&] { write_bytes(chain_file, layers[1] + "\n" + layers[0] + "\n" + layers[2] + "\n"); }},
      {"the oldest layer left out", [&] { write_bytes(chain_file, layers[1] + "\n" + layers[2] + "\n"); }},
      {"a layer under another's name",
       [&] { write_bytes(layer_file(layers[1]), read_bytes(layer_file(layers[0]))); }},
      {"another chain's layer under this one's name", [&] { write_bytes(layer_file(layers[1]), foreign); }},
      {"another chain's layer listed in this one", [&] {
         write_bytes(layer_file(foreign_name), foreign);
         write_bytes(chain_file, layers[0] + "\n" + foreign_name + "\n" + layers[2] + "\n");
       }},
      {"a layer's table of chunks damaged", [&] {
         std::string bytes = middle;
         const std::size_t entry = entry_of(bytes, "CDAT") + 11;
         bytes[entry] = static_cast<char>(bytes[entry] ^ 0x10);
         write_bytes(layer_file(layers[1]), bytes);
       }},
      {"a layer whose trailing hash is not its name", [&] {
         std::string bytes = middle;
         bytes.back() = static_cast<char>(bytes.back() ^ 0x10);
         write_bytes(layer_file(layers[1]), bytes);
       }},
      {"a layer's base hash damaged", [&] {
         std::string bytes = middle;
         const std::size_t base = chunk_of(bytes, "BASE");
         bytes[base] = static_cast<char>(bytes[base] ^ 0x10);
         write_bytes(layer_file(layers[1]), bytes);
       }},
      {"a line cut short", [&] { write_bytes(chain_file, chain.substr(0, chain.size() - 3) + "\n"); }},
      {"no line end", [&] { write_bytes(chain_file, chain.substr(0, chain.size() - 1)); }},
      {"an empty chain", [&] { write_bytes(chain_file, ""); }},
      {"a blank line", [&] { write_bytes(chain_file, "\n" + chain); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_FALSE(repos::count_in_commit_graph(objects, tips[0], {}));
    write_bytes(chain_file, chain);
    write_bytes(layer_file(layers[1]), middle);
    ASSERT_EQ(repos::count_in_commit_graph(objects, tips[0], {})->total, whole->total);
  }
}

}  // namespace
}  // namespace tavik::engine
