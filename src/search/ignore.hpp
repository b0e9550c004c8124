#pragma once
// Ignore rules as git reads them: one file's patterns (`.gitignore`,
// `.ignore`, the repository's exclude file, the user's global excludes
// file), and the stack of such files that applies to a path.
//
//   IgnoreStack rules = IgnoreStack::for_folder("/repo/src");   // reads the files above
//   rules.push_folder("/repo/src/lib", "src/lib");              // while walking down
//   rules.ignored("src/lib/a.o", false);                        // true
//
// Pattern rules: blank lines and "#" comments are skipped, "!" re-includes,
// a trailing "/" matches folders only, a pattern with a "/" before its end
// is anchored at its file's folder, otherwise it matches a name at any
// depth; "*", "?", "[...]" do not cross "/", "**" does. Within a file the
// last matching pattern decides; of the files, the deepest with a match
// decides, `.ignore` files before `.gitignore` files, then the exclude
// file, then the global one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::search {

// Git's pattern match: `*`, `?` and classes stop at "/", `**` between
// separators spans folders.
bool wildmatch(std::string_view pattern, std::string_view text);

class IgnoreFile {
 public:
  // `base` is the folder of the file, relative to the walk's top ("" at it).
  static IgnoreFile parse(std::string_view text, std::string base);
  static std::optional<IgnoreFile> read(const std::filesystem::path& file, std::string base);

  // None when no pattern matches `relative` (relative to the walk's top);
  // true when the last matching pattern ignores it, false when it re-includes.
  std::optional<bool> match(std::string_view relative, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

// The files that apply below one folder, as a walk keeps them.
class IgnoreStack {
 public:
  // The rules for a walk that starts at `top`: when `top` lies in a git
  // repository, the `.gitignore` files from the repository's top down to
  // `top`, its exclude file and the global excludes file; the `.ignore`
  // files of `top` and its parents up to the repository's top (or `top`
  // alone outside one). Paths are then given relative to `top`.
  // With `read_parents` false the files of folders above `top` are not
  // read (the repository's exclude and the global files still are).
  static IgnoreStack for_folder(const std::filesystem::path& top, bool read_parents = true);
  // No rules at all.
  static IgnoreStack none() { return IgnoreStack(); }

  // A copy with the ignore files of `folder` (at `relative` below the top)
  // added, for the walk below it.
  IgnoreStack with_folder(const std::filesystem::path& folder, const std::string& relative) const;

  bool ignored(std::string_view relative, bool is_dir) const;
  bool in_repository() const { return in_repository_; }

 private:
  struct Layers {
    std::vector<std::shared_ptr<const IgnoreFile>> dot_ignore;  // outermost first
    std::vector<std::shared_ptr<const IgnoreFile>> git_ignore;  // outermost first
    std::shared_ptr<const IgnoreFile> exclude;
    std::shared_ptr<const IgnoreFile> global;
  };
  Layers layers_;
  std::string prefix_;  // the top relative to the rules' own top ("src/"), "" at it
  bool in_repository_ = false;
  bool active_ = false;
};

// The user's global excludes file: git's `core.excludesFile` of
// ~/.gitconfig, else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace tavik::search
