#include "update/transaction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update::transaction";

bool layout_paths_are_utf8(const Layout& layout) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Layout::Versioned>) {
          return base::is_valid_utf8(v.app_root.native());
        } else if constexpr (std::is_same_v<V, Layout::MacBundle>) {
          return base::is_valid_utf8(v.bundle.native()) && base::is_valid_utf8(v.incoming.native());
        } else {
          return base::is_valid_utf8(v.directory.native()) && base::is_valid_utf8(v.incoming.native());
        }
      },
      layout.value);
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string_view phase_name(Phase phase) { return json::name_of(phase); }

std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

UpdateReport Transaction::report() const {
  UpdateState state = UpdateState::InProgress;
  switch (phase) {
    case Phase::Requested:
    case Phase::Trial:
    case Phase::Restoring: state = UpdateState::InProgress; break;
    case Phase::Updated: state = UpdateState::Updated; break;
    case Phase::RolledBack: state = UpdateState::RolledBack; break;
    case Phase::Failed: state = UpdateState::Failed; break;
  }
  return UpdateReport{id, from, target, state, reason, finished_at, kept_aside};
}

std::string to_file_text(const Transaction& tx) { return json::to_text(tx, json::WriteOptions{.indented = true}); }

std::optional<Transaction> read(const fs::path& data_dir) {
  const fs::path file = data_dir / kFileName;
  auto text = base::read_file(file);
  if (!text) {
    if (text.error().code == ENOENT) return std::nullopt;
    // A folder or a file this user cannot open in the record's place would
    // refuse every later save: it goes out of the way as a damaged one does.
    TAVIK_LOG_ERROR(kTarget, "the update record cannot be read; setting it aside", {"error", text.error()});
    if (auto aside = base::set_aside_unreadable(file); !aside)
      TAVIK_LOG_ERROR(kTarget, "couldn't set the update record aside", {"error", aside.error()});
    return std::nullopt;
  }
  auto tx = json::read_text<Transaction>(*text);
  if (!tx) {
    TAVIK_LOG_ERROR(kTarget, "the update record is unreadable; setting it aside", {"error", tx.error()});
    if (auto aside = base::set_aside_unreadable(file); !aside)
      TAVIK_LOG_ERROR(kTarget, "couldn't set the update record aside", {"error", aside.error()});
    return std::nullopt;
  }
  return std::move(*tx);
}

UpdateResult<void> write(const fs::path& data_dir, const Transaction& tx) {
  if (!layout_paths_are_utf8(tx.layout)) return std::unexpected(UpdateError{"path contains invalid UTF-8 characters", {}});
  if (auto written = base::write_file_atomic(data_dir / kFileName, to_file_text(tx)); !written)
    return std::unexpected(UpdateError{"saving the update record", written.error()});
  return {};
}

UpdateResult<Transaction> finish(const fs::path& data_dir, Transaction tx, Phase phase,
                                 std::optional<std::string> reason) {
  tx.phase = phase;
  tx.reason = std::move(reason);
  tx.finished_at = now_millis();
  if (auto written = write(data_dir, tx); !written) return std::unexpected(written.error());
  std::error_code ec;
  fs::remove(data_dir / kTrialNoteFile, ec);
  return tx;
}

std::string new_id() {
  std::string seed;
  put_le(seed, static_cast<std::uint64_t>(now_millis()), 8);
  put_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
  unsigned char random[16] = {};
  // A missing random source weakens the identifier but must not stop an
  // update: the bytes not read stay zero.
  if (base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    std::size_t got = 0;
    while (got < sizeof random) {
      ssize_t n = ::read(fd.get(), random + got, sizeof random - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  seed.append(reinterpret_cast<const char*>(random), sizeof random);
  return base::sha256_hex(seed).substr(0, 32);
}

void fail_request(const fs::path& data_dir, std::string_view id, std::string_view reason) {
  auto tx = read(data_dir);
  if (!tx || tx->id != id || tx->phase != Phase::Requested) return;
  if (auto finished = finish(data_dir, std::move(*tx), Phase::Failed, std::string(reason)); !finished)
    TAVIK_LOG_ERROR(kTarget, "couldn't record the failed update", {"error", finished.error()});
}

Step step_for(const Transaction& tx, const VersionPair& versions) {
  const auto& [running, current] = versions;
  const bool is_from = running == tx.from, is_target = running == tx.target;
  const bool from_current = current == tx.from, target_current = current == tx.target;
  switch (tx.phase) {
    case Phase::Updated:
    case Phase::RolledBack:
    case Phase::Failed: return Step::Settled;
    case Phase::Requested:
      if (is_from && from_current) return Step::Start;
      if (is_target && target_current) return Step::Committed;
      return Step::Foreign;
    case Phase::Trial:
      if (is_target && from_current) return Step::OnTrial;
      if (is_target && target_current) return Step::Committed;
      if (is_from && from_current) return Step::RollBack;
      return Step::Foreign;
    case Phase::Restoring:
      if (is_from && from_current) return Step::RollBack;
      if (is_target) return Step::AwaitRestore;
      return Step::Foreign;
  }
  return Step::Foreign;
}

}  // namespace tavik::update::transaction
