#include "store/store_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "store/sqlite.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::SqliteError;

constexpr std::string_view kTarget = "tavik_engine::store_recovery";
// Corruption met while running is the docs store's own event, not recovery's.
constexpr std::string_view kDocsStoreTarget = "tavik_engine::docs_store";
constexpr std::string_view kMarkerText = "corruption reported while running\n";
// Larger stores are checked at open only when a marker asks for it: a full
// read of several gigabytes would hold up every start.
constexpr std::uintmax_t kCheckSizeLimit = 1'073'741'824;
constexpr std::size_t kCopiesKept = 3;
constexpr std::string_view kEmptyFile = "the database file is empty";

std::atomic<bool> corruption_flag{false};

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> column_names(Connection& conn, std::string_view table) {
  std::vector<std::string> names;
  auto stmt = conn.prepare("PRAGMA main.table_info(" + sqlite::quote_identifier(table) + ")");
  if (!stmt) return names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    names.push_back(stmt->column_text(1));
  }
  return names;
}

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += sqlite::quote_identifier(n);
  }
  return out;
}

// The rows of one table a salvage has read, by rowid.
using SeenRows = std::set<std::int64_t>;

// One read pass over a table of the kept file, or the one row `only` when
// given; true when it reached the end. Rows in `seen` are skipped; copied
// rows join them.
bool copy_pass(Connection& kept, Connection& fresh, const std::string& table,
               const std::vector<std::string>& columns, std::string_view direction, std::uint64_t& copied,
               SeenRows& seen, std::optional<std::int64_t> only = std::nullopt) {
  std::string cols = join_quoted(columns);
  std::string select = "SELECT rowid, " + cols + " FROM " + sqlite::quote_identifier(table) +
                       (only ? " WHERE rowid = " + std::to_string(*only) : " ORDER BY rowid " + std::string(direction));
  std::string placeholders;
  for (std::size_t i = 0; i < columns.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
  std::string insert = "INSERT OR IGNORE INTO main." + sqlite::quote_identifier(table) + " (" + cols +
                       ") VALUES (" + placeholders + ")";
  auto read = kept.prepare(select);
  if (!read) return false;
  auto write = fresh.prepare(insert);
  if (!write) return false;
  const int n = static_cast<int>(columns.size());
  for (;;) {
    auto row = read->step();
    if (!row) return false;
    if (!*row) return read->reset().has_value();
    if (read->column_count() != n + 1) return false;
    if (!seen.insert(read->column_int64(0)).second) continue;
    if (write->parameter_count() != n) continue;
    bool bound = true;
    for (int i = 0; i < n && bound; ++i) bound = write->bind_value(i + 1, read->column_value(i + 1)).has_value();
    if (!bound) continue;
    auto changed = write->execute();
    if (changed && *changed > 0) ++copied;
  }
}

// Past damage that stopped both passes: every rowid up to the largest seen
// (or, when none was, as many as the file's pages could hold four to a
// page) is looked up on its own, so only the rows on damaged pages are lost.
void copy_row_by_row(Connection& kept, Connection& fresh, const std::string& table,
                     const std::vector<std::string>& columns, std::uint64_t& copied, SeenRows& seen) {
  std::int64_t last = seen.empty() ? 0 : *seen.rbegin();
  if (auto pages = kept.prepare("PRAGMA page_count"); pages && pages->step().value_or(false))
    last = std::max<std::int64_t>(last, pages->column_int64(0) * 4);
  constexpr std::int64_t kMostLookups = 4'000'000;
  last = std::min(last, kMostLookups);
  for (std::int64_t rowid = 1; rowid <= last; ++rowid)
    if (!seen.contains(rowid)) (void)copy_pass(kept, fresh, table, columns, "ASC", copied, seen, rowid);
}

// A kept copy opened for reading: the file itself, or, when its header
// page is what the damage hit, a scratch copy of it with a sound header.
struct KeptReader {
  std::optional<Connection> conn;
  fs::path scratch;  // removed with the reader; empty when reading the file itself

  KeptReader() = default;
  KeptReader(KeptReader&& other) noexcept : conn(std::move(other.conn)), scratch(std::move(other.scratch)) {
    other.scratch.clear();
  }
  KeptReader& operator=(KeptReader&&) = delete;
  ~KeptReader() {
    conn.reset();
    if (scratch.empty()) return;
    std::error_code ec;
    for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(with_suffix(scratch, suffix), ec);
  }
};

// The kept file is untrusted: no side effects from its schema, no writes.
std::optional<Connection> open_untrusted(const fs::path& path) {
  auto conn = Connection::open(path, sqlite::kReadOnly | sqlite::kUri | sqlite::kNoMutex);
  if (!conn || !conn->set_defensive()) return std::nullopt;
  return std::move(*conn);
}

bool schema_readable(Connection& conn) {
  auto list = conn.prepare("SELECT count(*) FROM sqlite_master");
  return list && list->step().value_or(false);
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// The 100-byte header of a file of `pages` pages of `page_size` bytes, as
// SQLite writes it for a store of this engine; `wal` when its log is read.
std::string sound_header(std::uint32_t page_size, std::uint32_t pages, bool wal) {
  std::string h(100, '\0');
  constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  const std::uint32_t field = page_size == 65536 ? 1 : page_size;
  h[16] = static_cast<char>((field >> 8) & 0xff);
  h[17] = static_cast<char>(field & 0xff);
  h[18] = h[19] = static_cast<char>(wal ? 2 : 1);
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  put_be32(h, 24, 1);      // change counter ...
  put_be32(h, 28, pages);  // ... that makes this page count valid
  put_be32(h, 40, 1);      // schema cookie
  put_be32(h, 44, 4);      // schema format
  put_be32(h, 56, 1);      // UTF-8
  put_be32(h, 92, 1);
  put_be32(h, 96, 3'045'000);
  return h;
}

// Opens the kept copy, directly when it reads, else through a scratch copy
// whose damaged header is replaced by a sound one (the page size kept when
// it is one SQLite allows, else the engine's 4096). No reader when neither
// reads; the kept copy itself is never written.
KeptReader open_kept(const fs::path& kept) {
  KeptReader reader;
  if (auto conn = open_untrusted(kept); conn && schema_readable(*conn)) {
    reader.conn = std::move(conn);
    return reader;
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(kept, ec);
  if (ec || size < 2 * 512) return reader;
  std::string head(100, '\0');
  {
    base::UniqueFd fd(::open(kept.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
      return reader;
  }
  std::uint32_t page_size = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[16])) << 8) |
                            static_cast<unsigned char>(head[17]);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) page_size = 4096;
  const auto pages = static_cast<std::uint32_t>(std::min<std::uintmax_t>(size / page_size, 0xffffffffu));

  reader.scratch = with_suffix(kept, "-readable");
  for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(with_suffix(reader.scratch, suffix), ec);
  if (!fs::copy_file(kept, reader.scratch, ec) || ec) return reader;
  const bool wal = path_exists(with_suffix(kept, "-wal"));
  if (wal && (!fs::copy_file(with_suffix(kept, "-wal"), with_suffix(reader.scratch, "-wal"), ec) || ec))
    return reader;
  {
    base::UniqueFd fd(::open(reader.scratch.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string header = sound_header(page_size, pages, wal);
    if (fd.get() < 0 || ::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      return reader;
  }
  if (auto conn = open_untrusted(reader.scratch); conn && schema_readable(*conn)) reader.conn = std::move(conn);
  return reader;
}

// Whether a kept copy holds any document other than the registry's and the
// workspace's records: a chat, which no other copy may hold. A copy that
// cannot be read is taken to hold one, since nothing shows it does not.
bool holds_documents(const fs::path& kept) {
  KeptReader reader = open_kept(kept);
  if (!reader.conn) return true;
  auto count = reader.conn->prepare(
      "SELECT count(*) FROM snapshots WHERE doc_id NOT IN ('registry1', 'workspace2', 'workspace')");
  if (!count) return true;
  auto row = count->step();
  if (!row || !*row) return true;
  return count->column_int64(0) > 0;
}

}  // namespace

fs::path marker_path(const fs::path& store_path) {
  return with_suffix(store_path, ".check");
}

void request_check(const fs::path& store_path) {
  auto path = marker_path(store_path);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  (void)::fchmod(fd.get(), 0600);
  (void)!::write(fd.get(), kMarkerText.data(), kMarkerText.size());
}

std::optional<std::string> damage(const fs::path& store_path) {
  const fs::path marker = marker_path(store_path);
  const bool marked = path_exists(marker);
  std::error_code ec;
  std::uintmax_t size = fs::file_size(store_path, ec);
  if (ec) size = 0;
  if (!marked && size > kCheckSizeLimit) {
    TAVIK_LOG_INFO(kTarget, "docs store: too large to check at open; skipped",
                   {"size", std::to_string(size)});
    return std::nullopt;
  }

  // Every store this engine made holds at least its header page: an empty
  // file is one whose contents were lost, not a new store (a new store has
  // no file yet).
  if (!ec && size == 0) return std::string(kEmptyFile);

  auto run_check = [&]() -> sqlite::SqliteResult<std::vector<std::string>> {
    // Read-only, so that the check changes nothing of what it found: a
    // read-write connection would fold the log into the damaged file as it
    // closes, and the copy kept aside would no longer be the one found.
    auto conn = Connection::open(store_path, sqlite::kReadOnly | sqlite::kUri | sqlite::kNoMutex);
    if (!conn) return std::unexpected(conn.error());
    (void)conn->set_defensive();
    if (auto r = conn->busy_timeout(5000); !r) return std::unexpected(r.error());
    auto stmt = conn->prepare(marked ? "PRAGMA integrity_check(20)" : "PRAGMA quick_check(20)");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back(stmt->column_text(0));
    }
    return rows;
  };

  auto rows = run_check();
  if (!rows) {
    if (rows.error().is_corrupt()) return rows.error().display();
    // The check did not run (busy, unreadable, ...): the store is used as it
    // is, and a marker stays so that the next start checks again.
    TAVIK_LOG_WARN(kTarget, "docs store: couldn't check the database at open",
                   {"err", rows.error().display()});
    return std::nullopt;
  }
  if (rows->size() == 1 && (*rows)[0] == "ok") {
    if (marked) fs::remove(marker, ec);
    return std::nullopt;
  }
  std::string description;
  for (const auto& r : *rows) {
    if (!description.empty()) description += "; ";
    description += r;
  }
  return description;
}

base::IoResult<fs::path> quarantine(const fs::path& store_path) {
  fs::path dir = store_path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path target =
      dir / ("docs-corrupt-" + std::to_string(std::max<std::int64_t>(base::now_ms(), 0)) + ".sqlite3");
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path from = with_suffix(store_path, suffix);
    if (!path_exists(from)) continue;
    fs::path to = with_suffix(target, suffix);
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(base::io_error_from_errno("rename", from, errno));
    (void)::chmod(to.c_str(), 0600);
  }
  if (path_exists(store_path)) {
    if (::rename(store_path.c_str(), target.c_str()) != 0)
      return std::unexpected(base::io_error_from_errno("rename", store_path, errno));
    (void)::chmod(target.c_str(), 0600);
  }
  std::error_code ec;
  fs::remove(marker_path(store_path), ec);
  prune_corrupts(dir);
  return target;
}

std::optional<std::uint64_t> parse_corrupt_name(std::string_view name) {
  constexpr std::string_view kPrefix = "docs-corrupt-";
  constexpr std::string_view kSuffix = ".sqlite3";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void prune_corrupts(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, std::string>> copies;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (auto n = parse_corrupt_name(name)) copies.emplace_back(*n, std::move(name));
  }
  // Equal numbers keep their listing order.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (copies.size() <= kCopiesKept) return;
  // Rebuilds in a row (a failing disk) must not push out the one copy that
  // still holds chats: when none of the newest does, the newest older one
  // that does stays beside them.
  std::optional<std::size_t> spared;
  bool newest_hold = false;
  for (std::size_t i = 0; i < kCopiesKept && !newest_hold; ++i) newest_hold = holds_documents(dir / copies[i].second);
  for (std::size_t i = kCopiesKept; i < copies.size() && !newest_hold && !spared; ++i)
    if (holds_documents(dir / copies[i].second)) spared = i;
  for (std::size_t i = kCopiesKept; i < copies.size(); ++i) {
    if (spared == i) continue;
    fs::path p = dir / copies[i].second;
    fs::remove(p, ec);
    fs::remove(with_suffix(p, "-wal"), ec);
    fs::remove(with_suffix(p, "-shm"), ec);
    for (std::string_view suffix : {"-readable", "-readable-wal", "-readable-shm"}) fs::remove(with_suffix(p, suffix), ec);
  }
}

SalvageReport salvage(const fs::path& kept_path, Connection& fresh) {
  SalvageReport report;
  KeptReader reader = open_kept(kept_path);
  if (!reader.conn) {
    // What the check could not read whole: opening it alone tells an
    // unreadable file from one whose table list is lost.
    auto alone = open_untrusted(kept_path);
    report.damaged_tables = {alone ? "(schema)" : "(unreadable)"};
    return report;
  }
  Connection* kept = &*reader.conn;
  std::vector<std::string> tables;
  {
    auto list =
        kept->prepare("SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    if (!list) {
      report.damaged_tables = {"(schema)"};
      return report;
    }
    for (;;) {
      auto row = list->step();
      if (!row) {
        report.damaged_tables = {"(schema)"};
        return report;
      }
      if (!*row) break;
      std::string sql = list->column_text(1);
      // Virtual tables would run module code on the untrusted file.
      std::string head = sql.substr(0, 20);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
      if (head.starts_with("CREATE VIRTUAL")) continue;
      tables.push_back(list->column_text(0));
    }
  }
  for (const auto& table : tables) {
    if (table == "schema_migrations") continue;
    auto fresh_cols = column_names(fresh, table);
    auto kept_cols = column_names(*kept, table);
    std::vector<std::string> columns;
    for (const auto& c : kept_cols)
      if (std::find(fresh_cols.begin(), fresh_cols.end(), c) != fresh_cols.end()) columns.push_back(c);
    if (columns.empty()) continue;
    std::uint64_t copied = 0;
    SeenRows seen;
    bool complete = copy_pass(*kept, fresh, table, columns, "ASC", copied, seen);
    if (!complete) {
      (void)copy_pass(*kept, fresh, table, columns, "DESC", copied, seen);
      copy_row_by_row(*kept, fresh, table, columns, copied, seen);
      report.damaged_tables.push_back(table);
    }
    report.salvaged_rows += copied;
  }
  return report;
}

void note_corruption(const SqliteError& error) {
  if (!error.is_corrupt()) return;
  if (!corruption_flag.exchange(true)) {
    TAVIK_LOG_ERROR(kDocsStoreTarget, "docs store: the database reports corruption", {"err", error.display()});
  }
}

bool corruption_reported() {
  return corruption_flag.load();
}

}  // namespace tavik::store
