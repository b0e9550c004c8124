/*
 * Finds SKILL.md files in a set of folders under the home directory and along the way down to the
 * working directory, and returns one skill per name. discover moves the work to a blocking
 * executor, where discover_at searches the result of folders in order, all sharing one Search.
 * search_folder walks each tree and passes files to read_skill, which checks the file and takes
 * its name and description from front_matter. Order decides conflicts: a skill found later
 * replaces an earlier one of the same name, so the folders nearest the working directory come
 * last.
 */
#include "harness/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "async/run_on.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/executable.hpp"
#include "proto/invocation.hpp"

namespace tavik::harness::skills {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "tavik_harness::skills";

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---------------------------------------------------------------------------
// Front matter

// What a plain (unquoted, untagged) scalar stands for under the YAML core
// schema: "true" is a boolean and "12" a number, not strings.
enum class Plain { Null, Bool, Number, String };

// Scanners, not pattern matchers: a scalar may be as long as the file, and
// a matcher that recurses per character runs out of stack on a long number.
bool all_of(std::string_view s, bool (*is)(char)) {
  // True for empty text, so the callers check for at least one character themselves.
  for (char c : s)
    if (!is(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Digits at the front of `s`, taken off it.
std::size_t take_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool is_core_int(std::string_view s) {
  // The prefixes are tested before a sign is removed, so "0x1F" is a number but "-0x1F" is a
  // string. "0x" with nothing after it is a string too.
  if (s.starts_with("0o")) return s.size() > 2 && all_of(s.substr(2), is_octal);
  if (s.starts_with("0x")) return s.size() > 2 && all_of(s.substr(2), is_hex);
  s = without_sign(s);
  return !s.empty() && all_of(s, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_core_float(std::string_view s) {
  // Tested before the sign is taken off, because ".nan" takes none: "-.nan" is a string while
  // "-.inf" is a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = without_sign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  const std::size_t whole = take_digits(s);
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    // Digits are needed on at least one side of the point: "5." and ".5" pass, "." does not.
    if (take_digits(s) == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s = without_sign(s.substr(1));
    // An exponent needs digits: "1e-3" passes, "1e" does not.
    if (take_digits(s) == 0) return false;
  }
  // Anything left over makes it a string: "1.2.3" stops with ".3" unread, while "1.2" is used up
  // and is a number.
  return s.empty();
}

Plain resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Plain::Bool;
  if (is_core_int(s) || is_core_float(s)) return Plain::Number;
  return Plain::String;
}

// Gives text only where YAML means a string. An unquoted `name: 12` is a number and gives nothing,
// so read_skill falls back to the directory name; `name: "12"` is accepted.
std::optional<std::string> yaml_string(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  const auto& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();  // quoted, block or tagged
  // yaml-cpp gives plain scalars without a tag the tag "?", and only these need their type worked
  // out from the text.
  if (tag == "?" && resolve_plain(node.Scalar()) == Plain::String) return node.Scalar();
  return std::nullopt;
}

std::optional<bool> yaml_bool(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  const auto& tag = node.Tag();
  // A quoted "false" carries the tag "!" and is no boolean, so front_matter keeps its default of
  // true for it.
  if (tag != "?" && tag != "tag:yaml.org,2002:bool") return std::nullopt;
  const auto& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The first line of `text` and what follows it, the line without its line
// feed and a carriage return before that.
std::string_view take_line(std::string_view& text) {
  const auto nl = text.find('\n');
  auto line = text.substr(0, nl);
  // Without a line feed the whole text is the line and nothing remains, which is how the loop in
  // front_matter comes to its end.
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
  bool user_invocable = true;
};

// None when the file is not a valid skill file: a block never closed, or
// front matter that is not YAML.
std::optional<FrontMatter> front_matter(std::string_view text) {
  FrontMatter out;
  std::string_view rest = text;
  const bool at_end = rest.empty();
  // A file that does not open with "---" is still a skill: it keeps the defaults and takes its
  // name from its directory.
  if (at_end || base::trim_white_space(take_line(rest)) != "---") return out;
  std::string yaml;
  bool closed = false;
  while (true) {
    if (rest.empty()) break;
    auto line = take_line(rest);
    if (base::trim_white_space(line) == "---") {
      closed = true;
      break;
    }
    yaml.append(line);
    // Lines are joined again with a plain line feed, so files with CRLF endings reach the parser
    // without carriage returns.
    yaml += '\n';
  }
  if (!closed) return std::nullopt;
  YAML::Node doc;
  try {
    doc = YAML::Load(yaml);
    // An empty block loads as null and is not a map; it counts as front matter without fields, not
    // as an error.
    if (!doc.IsMap()) return out;
    out.name = yaml_string(doc["name"]);
    // A missing key or a value that is not a string leaves the description empty and does not
    // reject the skill.
    if (auto d = yaml_string(doc["description"])) out.description = std::string(base::trim_white_space(*d));
    out.user_invocable = yaml_bool(doc["user-invocable"]).value_or(true);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading one skill file

void warn_skill(const fs::path& path, int err) {
  TAVIK_LOG_WARN(kLogTarget, "skipping unreadable skill", {"path", path}, {"error", os_error_text(err)});
}

std::optional<HarnessSkill> read_skill(const fs::path& file) {
  struct stat st {};
  // stat follows links, so a SKILL.md that links to a regular file is read like any other.
  if (::stat(file.c_str(), &st) != 0) {
    warn_skill(file, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Checked again on the opened file: something swapped in since the stat
  // (a FIFO) is opened without waiting for a writer and then left alone.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    warn_skill(file, errno);
    return std::nullopt;
  }
  if (::fstat(fd.get(), &st) != 0) {
    warn_skill(file, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // One byte past the ceiling tells an oversized file without reading it all.
  const std::size_t cap = static_cast<std::size_t>(kMaxSkillFile) + 1;
  std::string bytes;
  char chunk[16384];
  while (bytes.size() < cap) {
    // Asking for no more than what is left keeps `bytes` from growing past the cap.
    const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, cap - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warn_skill(file, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxSkillFile || !base::is_valid_utf8(bytes)) return std::nullopt;
  auto matter = front_matter(bytes);
  if (!matter) return std::nullopt;

  HarnessSkill skill;
  if (matter->name) {
    skill.name = *matter->name;
  } else {
    // For "deploy/SKILL.md" the name is "deploy". A directory name that is not UTF-8 leaves the
    // name empty for the check below to judge.
    const std::string dir = file.parent_path().filename().native();
    if (base::is_valid_utf8(dir)) skill.name = dir;
  }
  // The path is stored as text, so bytes that are not UTF-8 are replaced and the result may then
  // differ from the name on disk.
  skill.path = base::decode_utf8_lossy(file.native());
  skill.description = std::move(matter->description);
  skill.user_invocable = matter->user_invocable;
  if (!proto::valid_invocation_name(skill.name) || !proto::valid_skill_path(skill.path)) return std::nullopt;
  return skill;
}

// ---------------------------------------------------------------------------
// Searching the folders

struct Search {
  // Shared by all folders of one discovery and never refilled, so a large early folder leaves less
  // for the later ones.
  std::size_t budget = kEntryBudget;
  std::map<std::string, HarnessSkill> found;  // by name; a later find replaces an earlier one
};

void search_folder(const fs::path& folder, Search& search) {
  struct Item {
    fs::path dir;
    int depth;
  };
  // Lives for one call only: a directory reachable from two of the folders is searched again for
  // the second, and its skills then take the later place.
  std::set<fs::path> visited;
  std::vector<Item> stack{{folder, 0}};
  while (!stack.empty() && search.budget > 0) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // The folder itself has depth 0. Directories at kMaxDepth are still read; those below them are
    // put on the stack but dropped here.
    if (item.depth > kMaxDepth) continue;
    std::error_code ec;
    // The canonical path serves only to recognize a directory. Opening and reporting use item.dir,
    // so skill paths keep the links they were reached by.
    fs::path canonical = fs::canonical(item.dir, ec);
    if (ec) {
      // Many of the candidate folders normally do not exist, so a missing one is passed over
      // without a warning.
      if (ec != std::errc::no_such_file_or_directory)
        TAVIK_LOG_WARN(kLogTarget, "skipping inaccessible skill directory", {"path", item.dir},
                       {"error", ec.message()});
      continue;
    }
    // Canonical paths stop links that lead back into the folder.
    if (!visited.insert(canonical).second) continue;

    DIR* dir = ::opendir(item.dir.c_str());
    if (!dir) {
      TAVIK_LOG_WARN(kLogTarget, "skipping unreadable skill directory", {"path", item.dir},
                     {"error", os_error_text(errno)});
      continue;
    }
    // Names are collected first and the directory is closed before its entries are looked at, so
    // one directory stream at most is open however deep the tree is.
    std::vector<std::string> names;
    while (search.budget > 0) {
      // readdir returns null both at the end and on an error; only a cleared errno tells them
      // apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0)
          TAVIK_LOG_WARN(kLogTarget, "skipping unreadable skill directory entry", {"path", item.dir},
                         {"error", os_error_text(errno)});
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Every entry counts, whether a file, a directory or something else, so the budget also
      // bounds the stat calls below.
      --search.budget;
      names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, and order decides which skill of a name wins. Subdirectories come
    // off the stack in reverse: of "a" and "b", "b" is searched first, so a skill in "a" replaces
    // one of the same name in "b".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const fs::path path = item.dir / name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link, say
      if (S_ISDIR(st.st_mode)) {
        stack.push_back({path, item.depth + 1});
      } else if (name == "SKILL.md") {
        if (auto skill = read_skill(path)) search.found.insert_or_assign(skill->name, std::move(*skill));
      }
    }
  }
}

// Only existence is tested, because .git is a plain file in worktrees and submodules.
bool has_git(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / ".git").c_str(), &st) == 0;
}

}  // namespace

// With home /home/u, a repository at /home/u/p and cwd /home/u/p/sub, the folders come from
// /home/u, then /home/u/p, then /home/u/p/sub.
std::vector<fs::path> folders(const fs::path& cwd, const fs::path& home) {
  std::vector<fs::path> out;
  for (const char* name : kFolderNames) out.push_back(home / name);
  std::vector<fs::path> chain;
  fs::path dir = cwd;
  while (!dir.empty()) {
    chain.push_back(dir);
    // Tested after the push, so the repository root or the home directory is itself part of the
    // chain.
    if (has_git(dir) || executable::same_path(dir.native(), home.native())) break;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" again, and without this check the loop would not end. A relative
    // path runs out to an empty parent instead.
    if (parent == dir) break;  // the root
    dir = std::move(parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const char* name : kFolderNames) out.push_back(*it / name);
  return out;
}

std::vector<HarnessSkill> discover_at(bool skip_folders, const fs::path& cwd, const fs::path& home) {
  if (skip_folders) return {};
  Search search;
  for (const auto& folder : folders(cwd, home)) {
    if (search.budget == 0) break;
    search_folder(folder, search);
  }
  std::vector<HarnessSkill> out;
  out.reserve(search.found.size());
  // The map is ordered by name, so the result is sorted whatever folder a skill came from.
  for (auto& [name, skill] : search.found) out.push_back(std::move(skill));
  return out;
}

boost::asio::awaitable<std::expected<std::vector<HarnessSkill>, std::string>> discover(
    boost::asio::any_io_executor blocking, fs::path cwd, bool skip_folders) {
  // The inputs are taken by value so that they live in this coroutine's own frame while it runs on
  // the other executor.
  auto task = [](fs::path cwd, bool skip) -> boost::asio::awaitable<std::vector<HarnessSkill>> {
    // The home directory is also looked up on the blocking executor, not on the caller's.
    co_return discover_at(skip, cwd, executable::home_or_current_dir());
  };
  try {
    co_return co_await async::run_on(std::move(blocking), task(std::move(cwd), skip_folders));
  } catch (const std::exception& e) {
    // An exception from the search or from the switch of executor becomes the error text, and the
    // caller gets no partial list.
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tavik::harness::skills
