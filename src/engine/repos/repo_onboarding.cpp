/*
 * Works out from a repository's manifests, lock files and agent instruction file which commands
 * would check a change, and holds the folder and output rules for trying one.
 * inspect_repository_onboarding passes one Inspection through the detectors in turn, and they add
 * to its shared stack and command lists. instruction_file has to run first, because the flag it
 * sets makes the later detectors leave out test commands. javascript has to run before the other
 * detectors that suggest commands, because it takes an empty command list to mean that the root
 * gave no usable script. The command list is capped, so the order of the detectors is also their
 * priority.
 */
#include "engine/repos/repo_onboarding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine::repo_onboarding {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxFileBytes = 128 * 1024;
constexpr std::size_t kMaxSuggestions = 6;
constexpr std::size_t kMaxPackageFolders = 12;
constexpr std::size_t kMaxNoteChars = 240;

// The text of a small regular file; none for a link, a file over 128 KiB,
// one that is not UTF-8, or any failure to read it.
std::optional<std::string> read_small_text(const fs::path& path) {
  // lstat does not follow a link, so a linked manifest is refused here although exists_file
  // accepts it. The size is checked before the read, so a large file costs no more than the lstat.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
  auto text = base::read_regular_file(path, kMaxFileBytes);
  // Later code decodes this text character by character and copies parts of it into the result, so
  // it has to be valid UTF-8 from here on.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// A marker file: a regular file, links followed, nothing read.
bool exists_file(const fs::path& path) {
  // The error code overload keeps a missing or unreachable path from throwing; it simply counts as
  // no file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string lower(std::string_view text) { return proto::unicode::ascii_lower(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Both fields stay loosely typed on purpose of the checks below: a script that is not a string is
// skipped by itself in package_scripts, and workspaces may have any JSON shape, since javascript
// asks only whether it is there and not null.
struct PackageJson {
  std::optional<std::map<std::string, json::Value>> scripts;
  std::optional<json::Value> workspaces;
  static constexpr auto json = json::record<PackageJson>(
      "PackageJson", json::field<&PackageJson::scripts>("scripts", json::optional_default_none),
      json::field<&PackageJson::workspaces>("workspaces", json::optional_default_none));
};

struct TavikJsonAction {
  std::string name;
  std::string command;
  std::optional<std::string> icon;
  static constexpr auto json = json::record<TavikJsonAction>(
      "TavikJsonAction", json::field<&TavikJsonAction::name>("name", json::defaulted),
      json::field<&TavikJsonAction::command>("command", json::defaulted),
      json::field<&TavikJsonAction::icon>("icon", json::optional_default_none));
};

struct TavikJson {
  std::vector<TavikJsonAction> actions;
  static constexpr auto json =
      json::record<TavikJson>("TavikJson", json::field<&TavikJson::actions>("actions", json::defaulted));
};

// The state one inspection hands from detector to detector: the result being built, the commands
// already taken, and the flag that suppresses test commands.
struct Inspection {
  OnboardingInspection out;
  // Keyed by command and folder, not by label: "npm run test" may appear once for the root and
  // once for "apps/web", but the same command in the same folder appears once, under the label
  // that came first.
  std::set<std::pair<std::string, std::optional<std::string>>> seen;
  bool no_unit_tests = false;

  void add_suggestion(std::string label, std::string command, std::optional<std::string> cwd = std::nullopt) {
    if (out.suggested_commands.size() >= kMaxSuggestions) return;
    // emplace copies command and cwd into the set, so both can still be moved into the list below.
    if (!seen.emplace(command, cwd).second) return;
    out.suggested_commands.push_back({std::move(label), std::move(command), std::move(cwd)});
  }
  // The stack has no cap, so a language is still listed when its commands no longer fit. Order of
  // detection is kept, and a second Rust folder adds nothing.
  void add_stack(std::string name) {
    if (std::ranges::find(out.detected_stack, name) == out.detected_stack.end())
      out.detected_stack.push_back(std::move(name));
  }
};

// The first lock file found decides, in the order bun, pnpm, yarn. "npm" is also the answer when
// no lock file is there at all, which javascript relies on for package folders.
std::string detect_package_manager(const fs::path& folder) {
  if (exists_file(folder / "bun.lock") || exists_file(folder / "bun.lockb")) return "bun";
  if (exists_file(folder / "pnpm-lock.yaml")) return "pnpm";
  if (exists_file(folder / "yarn.lock")) return "yarn";
  return "npm";
}

std::string runner(std::string_view manager, std::string_view script) {
  if (manager == "pnpm") return "pnpm run " + std::string(script);
  if (manager == "yarn") return "yarn " + std::string(script);
  if (manager == "bun") return "bun run " + std::string(script);
  return "npm run " + std::string(script);
}

// path is where files are read; relative, such as "apps/web", goes into labels and becomes the
// suggestion's working directory.
struct PackageFolder {
  fs::path path;
  std::string relative;
};

// Up to 12 folders: the entries of "apps", then of "packages", each by name.
std::vector<PackageFolder> package_folders(const fs::path& repo) {
  std::vector<PackageFolder> out;
  for (const char* parent : {"apps", "packages"}) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(repo / parent, ec);
    // A repository without an "apps" or "packages" folder lands here, which is no failure.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().native();
      std::error_code type_ec;
      // symlink_status looks at the entry itself, so a link to a folder is skipped and the search
      // stays out of linked places. Names that are not UTF-8 are skipped because they would end up
      // in labels.
      if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec || !base::is_valid_utf8(name)) continue;
      names.push_back(std::move(name));
    }
    // A directory is listed in no particular order; sorting before the cap makes the same folders
    // win each time.
    std::ranges::sort(names);
    for (auto& name : names) {
      // The cap covers both parents together and counts folders with or without a manifest: 10
      // under "apps" and 5 under "packages" give those 10 and the first 2 packages.
      if (out.size() >= kMaxPackageFolders) return out;
      out.push_back({repo / parent / name, std::string(parent) + "/" + name});
    }
  }
  return out;
}

// Suggests the known scripts of one folder's package.json, in the order of kScripts rather than of
// the file. A missing or unparsable file adds nothing. relative is none for the root, which leaves
// the label bare and the command without a folder.
void package_scripts(Inspection& in, const fs::path& folder, const std::string& manager,
                     const std::optional<std::string>& relative) {
  auto text = read_small_text(folder / "package.json");
  if (!text) return;
  auto package = json::read_text<PackageJson>(*text);
  if (!package || !package->scripts) return;
  constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
      {"typecheck", "Typecheck"}, {"check", "Check"}, {"test", "Test"}, {"lint", "Lint"}, {"build", "Build"}};
  for (auto [script, label] : kScripts) {
    if (script == "test" && in.no_unit_tests) continue;
    auto it = package->scripts->find(std::string(script));
    if (it == package->scripts->end() || !it->second.root().is_string()) continue;
    const std::string_view body = it->second.root().as_string();
    // npm init writes a test script that only prints "no test specified" and fails, so such a body
    // counts as no script.
    if (proto::unicode::trim(body).empty() || contains(body, "no test specified")) continue;
    std::string shown = relative ? std::string(label) + " (" + *relative + ")" : std::string(label);
    in.add_suggestion(std::move(shown), runner(manager, script), relative);
  }
}

// Handles the root package first, then perhaps the package folders. The stack entry needs only a
// package.json that exists, even one that cannot be parsed.
void javascript(Inspection& in, const fs::path& repo, const std::vector<PackageFolder>& packages) {
  if (!exists_file(repo / "package.json")) return;
  const std::string manager = detect_package_manager(repo);
  in.add_stack("JS/TS (" + manager + ")");
  package_scripts(in, repo, manager, std::nullopt);
  bool workspaces = false;
  if (auto text = read_small_text(repo / "package.json"))
    if (auto package = json::read_text<PackageJson>(*text)) workspaces = package->workspaces && !package->workspaces->root().is_null();
  // Without workspaces, the package folders are a fallback for a root that gave nothing. The
  // emptiness test means "nothing from the root" only while no earlier detector has suggested a
  // command.
  if (!workspaces && !in.out.suggested_commands.empty()) return;
  for (const auto& folder : packages) {
    if (!exists_file(folder.path / "package.json")) continue;
    std::string own = detect_package_manager(folder.path);
    // A package folder without a lock file of its own takes the root's manager. With
    // pnpm-lock.yaml at the root and none in "apps/web", its test script becomes "pnpm run test",
    // labelled "Test (apps/web)".
    package_scripts(in, folder.path, own == "npm" ? manager : own, folder.relative);
  }
}

// Returns whether the folder has a readable Cargo.toml, not whether a command was added: the
// caller uses it to decide on searching the package folders, and a full command list must not
// change that.
bool cargo(Inspection& in, const fs::path& folder, const std::optional<std::string>& relative) {
  auto text = read_small_text(folder / "Cargo.toml");
  if (!text) return false;
  in.add_stack("Rust");
  // A plain text search, not a TOML parse; a file with this table header gets the --workspace form
  // of both commands.
  const bool workspace = contains(*text, "[workspace]");
  const std::string suffix = relative ? " (" + *relative + ")" : "";
  in.add_suggestion("Cargo check" + suffix, workspace ? "cargo check --workspace" : "cargo check", relative);
  if (!in.no_unit_tests)
    in.add_suggestion("Cargo test" + suffix, workspace ? "cargo test --workspace" : "cargo test", relative);
  return true;
}

void python(Inspection& in, const fs::path& repo) {
  auto pyproject = read_small_text(repo / "pyproject.toml");
  const bool pytest_ini = exists_file(repo / "pytest.ini");
  if (!pyproject && !pytest_ini) return;
  in.add_stack("Python");
  // The lock file decides how tools are started: uv.lock gives "uv run pytest", otherwise
  // poetry.lock gives "poetry run pytest", and with neither the command is plain "pytest".
  const std::string prefix = exists_file(repo / "uv.lock")       ? "uv run "
                             : exists_file(repo / "poetry.lock") ? "poetry run "
                                                                 : "";
  const std::string text = pyproject.value_or("");
  // A pytest.ini is enough by itself. Otherwise the tool's name anywhere in pyproject.toml counts,
  // be it a dependency or a settings table; ruff, pyright and mypy are found the same way.
  if (!in.no_unit_tests && (pytest_ini || contains(text, "pytest"))) in.add_suggestion("Pytest", prefix + "pytest");
  if (contains(text, "ruff")) in.add_suggestion("Ruff check", prefix + "ruff check");
  // One type checker is suggested at most, and pyright wins when both are named.
  if (contains(text, "pyright"))
    in.add_suggestion("Pyright", prefix + "pyright");
  else if (contains(text, "mypy"))
    in.add_suggestion("Mypy", prefix + "mypy");
}

// Splits without copying: the views point into text, which must outlive them. A final line feed
// opens no further line, so "a\nb\n" gives two lines and an empty text none. A carriage return
// before the line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void make_targets(Inspection& in, const fs::path& repo) {
  constexpr std::string_view kTargets[] = {"verify", "check", "lint", "test"};
  if (auto text = read_small_text(repo / "Makefile")) {
    const auto lines = lines_of(*text);
    for (std::string_view target : kTargets) {
      if (target == "test" && in.no_unit_tests) continue;
      // The colon must follow the name directly at the start of a line, so "test-unit:" does not
      // count as "test".
      const std::string head = std::string(target) + ":";
      if (std::ranges::any_of(lines, [&](std::string_view l) { return l.starts_with(head); }))
        in.add_suggestion("Make " + std::string(target), "make " + std::string(target));
    }
  }
  if (auto text = read_small_text(repo / "justfile")) {
    const auto lines = lines_of(*text);
    for (std::string_view target : kTargets) {
      if (target == "test" && in.no_unit_tests) continue;
      const bool found = std::ranges::any_of(lines, [&](std::string_view l) {
        // A space is accepted as well as a colon, because a just recipe may take parameters before
        // its colon, as in "test filter:". The size check comes first so that the index stays
        // inside the line.
        return l.size() > target.size() && l.starts_with(target) && (l[target.size()] == ' ' || l[target.size()] == ':');
      });
      if (found) in.add_suggestion("Just " + std::string(target), "just " + std::string(target));
    }
  }
}

void project_file(Inspection& in, const fs::path& repo) {
  auto text = read_small_text(repo / "tavik.json");
  if (!text) return;
  auto project = json::read_text<TavikJson>(*text);
  if (!project) return;
  for (const auto& action : project->actions) {
    const std::string icon = action.icon.value_or("");
    // Only actions marked with one of these three icons count as checks; any other action, or one
    // without an icon, is passed over.
    if (icon != "test" && icon != "lint" && icon != "build") continue;
    if (icon == "test" && in.no_unit_tests) continue;
    const std::string_view command = proto::unicode::trim(action.command);
    if (command.empty()) continue;
    const std::string_view name = proto::unicode::trim(action.name);
    in.add_suggestion(std::string(name.empty() ? command : name), std::string(command));
  }
}

// The agent instruction file: presence, line count, the no-unit-tests flag
// and the note line.
std::optional<std::string> instruction_file(Inspection& in, const fs::path& repo) {
  // CLAUDE.md is consulted only when AGENTS.md is missing or refused by read_small_text; the two
  // are never merged.
  std::string name = "AGENTS.md";
  auto text = read_small_text(repo / name);
  if (!text) {
    name = "CLAUDE.md";
    text = read_small_text(repo / name);
  }
  if (!text) return std::nullopt;
  in.out.agents_md_present = true;
  in.out.agents_md_path = name;
  in.out.agents_md_lines = static_cast<std::uint32_t>(lines_of(*text).size());
  const std::string lowered = lower(*text);
  // Searches the whole file, headings included, whereas the note below is taken from a line that
  // is no heading. The flag can therefore be set with no note returned.
  in.no_unit_tests = contains(lowered, "no unit tests") || contains(lowered, "do not write unit tests") ||
                     contains(lowered, "don't write unit tests");
  in.out.agents_md_no_unit_tests = in.no_unit_tests;
  for (std::string_view line : lines_of(*text)) {
    line = proto::unicode::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string l = lower(line);
    if (!contains(l, "no unit tests") && !contains(l, "do not write unit tests") && !contains(l, "end-to-end") &&
        !contains(l, "verify changes"))
      continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '*' || line.front() == '-')) line.remove_prefix(1);
    std::string note = proto::unicode::replace_all(line, "**", "");
    std::size_t i = 0;
    // Counts characters but advances by their byte sizes, so the cut at 240 never splits a UTF-8
    // sequence.
    for (std::size_t n = 0; i < note.size() && n < kMaxNoteChars; ++n) i += proto::unicode::decode(note, i).size;
    note.resize(i);
    return note;
  }
  return std::nullopt;
}

}  // namespace

EngineResult<OnboardingInspection> inspect_repository_onboarding(const fs::path& repo) {
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) return std::unexpected(EngineError::other("Repository folder is unavailable."));
  Inspection in;
  // Must precede the detectors, which read the no_unit_tests flag it sets.
  auto note = instruction_file(in, repo);
  in.out.agents_md_note = note;
  const auto packages = package_folders(repo);
  javascript(in, repo, packages);
  // A readable Cargo.toml at the root ends the Rust search; package folders are looked at only
  // without one.
  if (!cargo(in, repo, std::nullopt))
    for (const auto& folder : packages)
      if (exists_file(folder.path / "Cargo.toml")) cargo(in, folder.path, folder.relative);
  python(in, repo);
  // Only the root is checked for Go, and go.mod is tested for presence without being read.
  if (exists_file(repo / "go.mod")) {
    in.add_stack("Go");
    in.add_suggestion("Go vet", "go vet ./...");
    if (!in.no_unit_tests) in.add_suggestion("Go test", "go test ./...");
  }
  make_targets(in, repo);
  project_file(in, repo);

  const auto& commands = in.out.suggested_commands;
  // Commands and note are joined when both exist, and either one stands alone otherwise. With
  // neither, suggested_instructions is left untouched.
  if (!note) {
    if (!commands.empty()) in.out.suggested_instructions = repo_config::synthesize_verification_instructions(commands);
  } else if (commands.empty()) {
    in.out.suggested_instructions = *note;
  } else {
    in.out.suggested_instructions = repo_config::synthesize_verification_instructions(commands) + " " + *note;
  }
  return std::move(in.out);
}

std::expected<fs::path, std::string> resolve_scoped_cwd(const fs::path& repo, const std::optional<std::string>& cwd) {
  std::error_code ec;
  const fs::path root = fs::canonical(repo, ec);
  if (ec) return std::unexpected(std::string("Repository folder is unavailable."));
  const std::string given(cwd ? proto::unicode::trim(*cwd) : std::string_view());
  // An absent, blank or "." folder means the repository itself, returned in canonical form like
  // the other successful results.
  if (given.empty() || given == ".") return root;
  constexpr std::string_view kRelative = "Command working directory must be a repo-relative path.";
  if (given.starts_with('/') || given.starts_with('~') || (given.size() > 1 && given[1] == ':'))
    return std::unexpected(std::string(kRelative));
  // Judged by the words first, so ".." never touches a folder outside.
  fs::path joined = repo;
  for (const auto& part : fs::path(given)) {
    // Refuses ".." even where the path would end up inside again, as in "src/../lib".
    if (part == "..") return std::unexpected(std::string(kRelative));
    if (part != "." && !part.empty()) joined /= part;
  }
  const fs::path folder = fs::canonical(joined, ec);
  if (ec || !fs::is_directory(folder))
    return std::unexpected("Working directory `" + given + "` does not exist.");
  // A symbolic link inside may still lead out.
  auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (r != root.end())
    return std::unexpected(std::string("Command working directory must stay inside the repository."));
  return folder;
}

std::string format_test_output(std::string_view output) {
  constexpr std::size_t kMaxLines = 28;
  constexpr std::size_t kMaxChars = 3000;
  std::string_view text = proto::unicode::trim(output);
  // The last 28 lines start after the 28th line feed from the end.
  std::size_t feeds = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++feeds == kMaxLines) {
      text.remove_prefix(i + 1);
      break;
    }
  }
  // The last 3000 characters: step back over whole UTF-8 sequences.
  std::size_t chars = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on the
    // first byte of the 3000th character from the end.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == kMaxChars) {
      text.remove_prefix(i);
      break;
    }
  }
  return std::string(text);
}

}  // namespace tavik::engine::repo_onboarding
