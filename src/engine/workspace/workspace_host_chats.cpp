// The workspace host's chat operations: reading chat rows, claiming a chat
// for this device, creating chats for a space or a device, noting the last
// message, and the single-field writes.
#include <system_error>

#include "base/file.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/annotation.hpp"
#include "proto/projectless.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_host";
// Looked up among the capabilities in a device row by create_chat_hosted, to decide whether a chat
// on another device gets a scratch folder or "~".
constexpr std::string_view kProjectlessCapability = "projectless-scratch-v1";
// Counted in decoded characters by first_chars, not in bytes: 120 characters of four bytes each
// make a preview of 480 bytes.
constexpr std::size_t kPreviewChars = 120;

base::Timestamp now() {
  return base::Timestamp::from_ms(base::now_ms());
}

// A working folder that names no project: blank, the home folder, or a
// scratch folder.
bool is_projectless(std::string_view cwd) {
  return proto::is_home_cwd(cwd) || proto::is_scratch_cwd(cwd);
}

// The scratch folder of a projectless chat: the one it names, or a new one.
std::string scratch_folder(std::string_view chat_id, std::string_view cwd, base::Timestamp at) {
  // An existing scratch path is kept apart from its outer white space. Other input, blank or home,
  // gets a path from proto::scratch_cwd for this chat id and time.
  const std::string_view trimmed = base::trim_white_space(cwd);
  if (proto::is_scratch_cwd(trimmed)) return std::string(trimmed);
  return proto::scratch_cwd(chat_id, at);
}

// The first `limit` characters (Unicode scalar values) of `text`; a byte
// that is not well-formed UTF-8 counts as one.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::string_view rest = text;
  // A successful decode_utf8 moves `rest` past the character it read; where it yields nothing, one
  // byte is dropped here, so each pass makes progress even on malformed text.
  for (std::size_t n = 0; n < limit && !rest.empty(); ++n)
    if (!base::decode_utf8(rest)) rest.remove_prefix(1);
  // What was consumed is the difference of the two lengths. With limit 3 and "añbc" (5 bytes) the
  // loop leaves "c", so 5 - 1 = 4 bytes, "añb", are returned and no character is cut in half.
  return std::string(text.substr(0, text.size() - rest.size()));
}

// Turns the harness name stored in a chat row back into the enum. A missing name and an unknown
// one both give nullopt. The spellings must match those that set_chat_harness_session writes.
std::optional<proto::HarnessId> harness_of(const std::optional<std::string>& text) {
  if (text == "codex") return proto::HarnessId::Codex;
  if (text == "mock") return proto::HarnessId::Mock;
  return std::nullopt;
}

// Carries a registry result over into an engine result, wrapping the error. Used by the setters
// whose registry call has an error of its own to report: config, source context and wake.
EngineResult<bool> engine_result(doc::DocResult<bool> r) {
  if (!r) return std::unexpected(EngineError(std::move(r).error()));
  return *r;
}

// Both paths open and are one file-system object.
bool same_object(const std::string& a, const std::string& b) {
  std::error_code ec;
  // This overload reports through `ec` instead of throwing. An error, such as a path that does not
  // exist, counts as "not the same object".
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

// Finds the main checkout of a linked worktree from its ".git" file, without running git. With
// "gitdir: /src/app/.git/worktrees/fix" the result is /src/app. An unreadable file, a missing
// gitdir line, a relative path that does not resolve and a path of another shape all give nullopt,
// which claim_chat treats as an ordinary folder.
std::optional<std::string> linked_worktree_root(const fs::path& path) {
  const fs::path dot_git = path / ".git";
  // A folder ".git" is an ordinary checkout; only a linked worktree has a
  // file. Judged by what was opened, so that a FIFO placed there is refused
  // rather than waited on.
  auto text = base::read_regular_file(dot_git);
  if (!text) return std::nullopt;

  std::optional<std::string_view> value;
  std::string_view rest = *text;
  // The first line starting with "gitdir:" wins and ends the loop. `value` is a view into `*text`,
  // so `text` has to live until the path has been built. A last line without a newline is taken
  // whole.
  while (!rest.empty() && !value) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("gitdir:")) value = base::trim_white_space(line.substr(7));
  }
  if (!value) return std::nullopt;

  fs::path gitdir(*value);
  // A relative gitdir is resolved against the worktree folder; canonical also removes links and
  // "..", and needs the target to exist. An absolute one is used as written, without a look at the
  // disk.
  if (!value->starts_with("/")) {
    std::error_code ec;
    gitdir = fs::canonical(path / gitdir, ec);
    if (ec) return std::nullopt;
  }
  // ".../<repo>/.git/worktrees/<name>"
  std::vector<fs::path> parts;
  for (const fs::path& part : gitdir)
    if (!part.empty() && part != ".") parts.push_back(part);
  const std::size_t n = parts.size();
  // The root "/" is a part of its own, so /src/app/.git/worktrees/fix has n = 6. Asking for at
  // least four parts guarantees one before ".git", so that the root built below is not empty.
  if (n < 4 || parts[n - 1] == ".." || parts[n - 2] != "worktrees" || parts[n - 3] != ".git")
    return std::nullopt;
  fs::path root;
  // Joins all but the last three parts: with n = 6, i runs over 0, 1 and 2, giving "/", "src" and
  // "app".
  for (std::size_t i = 0; i + 3 < n; ++i) root /= parts[i];
  return base::decode_utf8_lossy(root.string());
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

EngineResult<std::optional<proto::Chat>> WorkspaceHost::chat(std::string_view chat_id) const {
  // The lock covers this one read. The row is handed back by value, so it is a snapshot that later
  // writes do not change.
  std::lock_guard lock(registry_mutex_);
  return registry_.chat(chat_id);
}

EngineResult<std::vector<proto::Chat>> WorkspaceHost::read_chats() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.read_chats();
}

bool WorkspaceHost::has_chat_in_folder(std::string_view device_id, std::string_view folder) const {
  std::lock_guard lock(registry_mutex_);
  return registry_.has_chat_in_folder(device_id, folder);
}

// Looks at the row even when it is a tombstone. False covers both a live chat and an id for which
// no row is found.
bool WorkspaceHost::chat_deleted(std::string_view chat_id) const {
  std::lock_guard lock(registry_mutex_);
  auto row = registry_.row_with_tombstone("chats", chat_id);
  return row && row->deleted;
}

// Nullopt stands for a chat without a row and also for a failed read; the failure shows in the log
// alone.
std::optional<proto::ChatConfig> WorkspaceHost::chat_config(std::string_view chat_id) const {
  auto c = chat(chat_id);
  if (!c) {
    TAVIK_LOG_WARN(kTarget, "registry chat read failed", {"chat", chat_id}, {"error", c.error()});
    return std::nullopt;
  }
  if (!*c) return std::nullopt;
  return std::move((*c)->config);
}

std::optional<HarnessSessionRef> WorkspaceHost::chat_harness_session(std::string_view chat_id) const {
  auto c = chat(chat_id);
  if (!c) {
    TAVIK_LOG_WARN(kTarget, "registry chat read failed", {"chat", chat_id}, {"error", c.error()});
    return std::nullopt;
  }
  // The session id alone decides whether there is a session. The harness may still come out as
  // nullopt, when the row names none or one that harness_of does not know.
  if (!*c || !(*c)->harness_session_id) return std::nullopt;
  return HarnessSessionRef{std::move(*(*c)->harness_session_id), std::move((*c)->harness_session_cwd),
                           harness_of((*c)->harness_session_harness)};
}

bool WorkspaceHost::is_host(std::string_view chat_id) const {
  auto c = chat(chat_id);
  if (!c) {
    // Refusing work on a chat because its row could not be read would stop
    // this device's own chats; it answers as their host.
    TAVIK_LOG_WARN(kTarget, "registry chat read failed", {"chat", chat_id}, {"error", c.error()});
    return true;
  }
  // A chat without a row counts as hosted here too, so work is not refused before the chat is
  // claimed. Only a row that names another device gives false.
  return !*c || (*c)->device_id == identity_.device_id;
}

// ---------------------------------------------------------------------------
// Claiming and creating
// ---------------------------------------------------------------------------

EngineResult<void> WorkspaceHost::claim_chat(std::string_view chat_id, std::optional<std::string_view> cwd) {
  // An existing row is left as it is: claiming again changes nothing, and a different cwd does not
  // move the chat.
  if (TAVIK_TRY(chat(chat_id))) return {};
  // A chat deleted elsewhere stays deleted, whatever still runs in it here.
  if (chat_deleted(chat_id)) return {};

  const base::Timestamp at = now();
  // Both stay empty when no cwd is given, as in note_message, and the chat is then claimed without
  // folder or space. A projectless cwd sets the folder but leaves the space empty.
  std::optional<std::string> folder;
  std::optional<std::string> space_id;
  if (cwd && is_projectless(*cwd)) {
    folder = scratch_folder(chat_id, *cwd, at);
  } else if (cwd) {
    folder = std::string(*cwd);
    const auto spaces = TAVIK_TRY(read_spaces());
    const auto mine = [&](const proto::Space& s) { return s.device_id == identity_.device_id; };
    // Only spaces of this device are compared, because equal paths on two devices are different
    // folders. The first space with exactly this path is taken.
    for (const proto::Space& s : spaces)
      if (mine(s) && s.path == *cwd) {
        space_id = s.id;
        break;
      }
    // A linked worktree belongs to the space of its main checkout.
    const auto root = space_id ? std::nullopt : linked_worktree_root(fs::path(*cwd));
    // The root is compared as text first and then by file-system identity, so a space whose path
    // reaches the checkout through a link still matches. A chat in a worktree of /src/app thus
    // joins the space at /src/app.
    if (root)
      for (const proto::Space& s : spaces)
        if (mine(s) && (s.path == *root || same_object(s.path, *root))) {
          space_id = s.id;
          break;
        }
    // No space fits, so one is made, at the main checkout for a linked worktree and otherwise at
    // cwd. Later chats in sibling worktrees can then find it. It is written before the chat row
    // that refers to its id.
    if (!space_id) {
      proto::Space space;
      space.id = base::new_id();
      space.device_id = identity_.device_id;
      space.path = root ? *root : std::string(*cwd);
      space.created_at = at;
      write([&](doc::RegistryDoc& r) { r.upsert_space(space); });
      space_id = std::move(space.id);
    }
  }
  write_chat(chat_id, [&](doc::RegistryDoc& r) {
    r.claim_chat(chat_id, folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                 space_id ? std::optional<std::string_view>(*space_id) : std::nullopt, at);
  });
  // The id is noted after the row write. The early returns above, for an existing or a deleted
  // chat, leave claimed_ alone.
  std::lock_guard lock(claimed_mutex_);
  claimed_.emplace(chat_id);
  return {};
}

EngineResult<void> WorkspaceHost::create_chat_hosted(const CreateChatHosted& request) {
  // A request for an id that already has a row succeeds without touching the row, so a repeated
  // request is answered like the first.
  if (TAVIK_TRY(chat(request.chat_id))) return {};

  std::optional<proto::Space> space;
  if (request.space_id) {
    space = TAVIK_TRY(this->space(*request.space_id));
    if (!space) return std::unexpected(EngineError::other("no such space: " + *request.space_id));
  }
  // An explicit host comes first, then the device of the space, then device_id. With a space on
  // device A and host_device B, the chat runs on B and still belongs to the space.
  std::string device;
  if (request.host_device)
    device = *request.host_device;
  else if (space)
    device = space->device_id;
  else if (request.device_id)
    device = *request.device_id;
  else
    return std::unexpected(EngineError::other("createChat needs a spaceId or a deviceId"));

  const base::Timestamp at = now();
  std::string folder;
  if (space) {
    // Inside a space the requested folder is taken as it is, even a home or scratch one; the
    // projectless handling below applies only to chats without a space.
    folder = request.cwd ? *request.cwd : space->path;
  } else if (!request.cwd || is_projectless(*request.cwd)) {
    bool scratch = device == identity_.device_id;
    if (!scratch) {
      // Another device makes scratch folders only when its engine says so;
      // an older one works in the home folder.
      const auto devices = TAVIK_TRY(read_devices());
      // A device that is not in the list leaves `scratch` false and is treated like one without
      // the capability.
      for (const proto::Device& d : devices)
        if (d.id == device)
          scratch = std::find(d.capabilities.begin(), d.capabilities.end(), kProjectlessCapability) !=
                    d.capabilities.end();
    }
    // Where the device makes no scratch folders, a scratch path named in the request is replaced
    // by "~" as well.
    folder = scratch ? scratch_folder(request.chat_id, request.cwd.value_or(""), at) : "~";
  } else {
    folder = *request.cwd;
  }

  proto::Chat row;
  row.id = request.chat_id;
  row.device_id = std::move(device);
  row.cwd = std::move(folder);
  row.config = request.config;
  if (space) row.space_id = space->id;
  // A child kind is stored only together with a parent, and a blank parent id counts as none.
  // Trimming serves this test alone; the id is stored as given.
  if (request.parent_chat_id && !base::trim_white_space(*request.parent_chat_id).empty()) {
    row.parent_chat_id = request.parent_chat_id;
    row.child_kind = request.child_kind;
  }
  row.room_gen = 2;
  row.created_at = at;
  return write_chat(request.chat_id, [&](doc::RegistryDoc& r) { return r.upsert_chat(row); });
}

void WorkspaceHost::note_message(std::string_view chat_id, std::string_view text) {
  // The text goes through annotation_display before it is cut, so the 120 characters are counted
  // on its result and not on the raw message.
  const std::string preview = first_chars(proto::annotation_display(text), kPreviewChars);
  // Claiming first gives a chat without a row one to hold the message. For a chat that has a row,
  // this step changes nothing.
  if (auto claimed = claim_chat(chat_id, std::nullopt); !claimed) {
    TAVIK_LOG_WARN(kTarget, "registry last-message write failed", {"chat", chat_id},
                   {"error", claimed.error()});
    return;
  }
  const base::Timestamp at = now();
  write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_last_message(chat_id, preview, at); });
}

void WorkspaceHost::set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                             std::optional<std::string_view> cwd,
                                             std::optional<proto::HarnessId> harness) {
  std::optional<std::string> folder;
  if (cwd) folder = std::string(*cwd);
  std::optional<std::string> name;
  // harness_of reads these names back. Every value other than Codex is written as "mock", so a new
  // harness needs its own case both here and there.
  if (harness) name = *harness == proto::HarnessId::Codex ? "codex" : "mock";
  // Written field by field rather than through the registry's own writer,
  // which has no way to say "no folder".
  write_chat(chat_id, [&](doc::RegistryDoc& r) {
    // Without a cached row nothing is written, which avoids a row made up of session fields alone.
    if (!r.cached_row("chats", chat_id)) return false;
    // The three fields go out in one update so that they describe the same session. An absent
    // folder or harness is still written, so that the value of an earlier session does not stay
    // behind.
    r.update_changed(chat_id, doc::fields({{"harnessSessionId", doc::json_string(session_id)},
                                           {"harnessSessionCwd", doc::json_opt_string(folder)},
                                           {"harnessSessionHarness", doc::json_opt_string(name)}}));
    return true;
  });
}

// ---------------------------------------------------------------------------
// Single writes
// ---------------------------------------------------------------------------

EngineResult<bool> WorkspaceHost::rename_chat(std::string_view chat_id, std::string_view title) {
  // This and the setters below share one form: the lambda makes the change on the registry
  // document, and write_chat hands its result back to the caller.
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.rename_chat(chat_id, title); });
}

EngineResult<bool> WorkspaceHost::set_chat_cwd(std::string_view chat_id, std::string_view cwd) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_cwd(chat_id, cwd); });
}

EngineResult<bool> WorkspaceHost::set_chat_host(std::string_view chat_id, std::string_view device_id) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_host(chat_id, device_id); });
}

EngineResult<bool> WorkspaceHost::set_chat_branch(std::string_view chat_id, std::string_view branch) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_branch(chat_id, branch); });
}

EngineResult<bool> WorkspaceHost::set_chat_checkout(std::string_view chat_id, std::string_view checkout_id) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_checkout(chat_id, checkout_id); });
}

EngineResult<bool> WorkspaceHost::set_chat_config(std::string_view chat_id, const proto::ChatConfig& config) {
  return engine_result(write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_config(chat_id, config); }));
}

EngineResult<bool> WorkspaceHost::set_chat_source_context(std::string_view chat_id,
                                                          const proto::ConversationSourceContext& context) {
  return engine_result(
      write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_source_context(chat_id, context); }));
}

EngineResult<bool> WorkspaceHost::set_chat_activity(std::string_view chat_id,
                                                    std::optional<std::int64_t> last_message_at_ms,
                                                    std::optional<std::int64_t> created_at_ms) {
  return write_chat(
      chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_activity(chat_id, last_message_at_ms, created_at_ms); });
}

EngineResult<bool> WorkspaceHost::set_chat_archived(std::string_view chat_id, bool archived) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) {
    if (!r.cached_row("chats", chat_id)) return false;
    r.set_row_field("chats", chat_id, doc::OpKind::Update,
                    doc::fields({{"archived", doc::json_bool(archived)}}));
    // Answers whether the row holds the wanted value, not whether this call changed it: archiving
    // an archived chat still gives true.
    return r.row_holds("chats", chat_id, "archived", doc::json_bool(archived));
  });
}

EngineResult<bool> WorkspaceHost::mark_chat_seen(std::string_view chat_id, base::Timestamp at) {
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_seen(chat_id, at); });
}

EngineResult<bool> WorkspaceHost::set_chat_sleep(std::string_view chat_id,
                                                 std::optional<base::Timestamp> until) {
  // The time of the request is taken here, while mark_chat_seen and wake_chat receive theirs from
  // the caller.
  const base::Timestamp at = now();
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.set_chat_sleep(chat_id, until, at); });
}

EngineResult<bool> WorkspaceHost::wake_chat(std::string_view chat_id, base::Timestamp at) {
  return engine_result(write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.wake_chat(chat_id, at); }));
}

EngineResult<bool> WorkspaceHost::delete_chat(std::string_view chat_id) {
  // Once the row is a tombstone, chat_deleted is what keeps claim_chat from bringing the chat back
  // while something still runs in it.
  return write_chat(chat_id, [&](doc::RegistryDoc& r) { return r.delete_chat(chat_id); });
}

EngineResult<void> WorkspaceHost::import_chat_row(const proto::Chat& chat) {
  // The row is written whole, with the device, folder, space and times it carries. None of the
  // defaults of create_chat_hosted apply, and an existing row does not stop the write.
  return write_chat(chat.id, [&](doc::RegistryDoc& r) { return r.upsert_chat(chat); });
}

}  // namespace tavik::engine
