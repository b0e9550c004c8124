/*
 * Parses and merges a small text format that lets store tests follow a document merge by eye.
 * TestDoc keeps an ordered list of operations per peer, and an operation's place in its list,
 * counted from 1, is its identity. Imports extend those lists, and version() reports their
 * lengths. The free builders write the same format that the parsers read.
 */
#include "store/test_codec.hpp"

#include <charconv>

namespace tavik::store::testing {
namespace {

// Keeps empty parts: "a;" gives "a" and "". Empty input gives no parts at all, so "1=" means a
// peer without operations.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Succeeds only if the digits fill the whole view; "5a", an empty view or an overflowing number
// fails.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
  return err == std::errc() && end == s.data() + s.size() && !s.empty();
}

std::expected<std::map<std::uint64_t, std::vector<std::string>>, std::string> parse_snapshot(
    std::string_view b) {
  if (b.empty() || b[0] != 'S') return std::unexpected("not a snapshot");
  std::map<std::uint64_t, std::vector<std::string>> ops;
  for (auto& entry : split(b.substr(1), ';')) {
    // Each entry ends with ";", so splitting leaves an empty last part.
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    std::uint64_t peer = 0;
    if (eq == std::string::npos || !parse_u64(std::string_view(entry).substr(0, eq), peer))
      return std::unexpected("bad snapshot entry");
    ops[peer] = split(std::string_view(entry).substr(eq + 1), ',');
  }
  return ops;
}

}  // namespace

std::expected<ImportOutcome, std::string> TestDoc::import(std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == 'S') {
    auto snap = parse_snapshot(bytes);
    if (!snap) return std::unexpected(snap.error());
    for (auto& [peer, list] : *snap) {
      auto& mine = ops[peer];
      // Appends only what lies beyond the operations already held; the overlap is taken as equal,
      // not compared.
      for (std::size_t i = mine.size(); i < list.size(); ++i) mine.push_back(list[i]);
    }
    return ImportOutcome{};
  }
  if (bytes.empty() || bytes[0] != 'U') return std::unexpected("unknown blob");
  auto at = bytes.find('@');
  auto eq = bytes.find('=');
  std::uint64_t peer = 0, first = 0;
  if (at == std::string_view::npos || eq == std::string_view::npos || eq < at ||
      !parse_u64(bytes.substr(1, at - 1), peer) || !parse_u64(bytes.substr(at + 1, eq - at - 1), first) ||
      first == 0)
    return std::unexpected("bad update header");
  auto list = split(bytes.substr(eq + 1), ',');
  auto& mine = ops[peer];
  // With no operations held, "U1@2=c,d" gives 0 + 1 < 2 and is reported as pending; the blob is
  // not stored, so it must be imported again later.
  if (mine.size() + 1 < first) return ImportOutcome{true};  // predecessors missing
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t counter = first + i;  // 1-based
    // With [a, b] held, the same update skips c at counter 2 and appends d at counter 3, so
    // importing it twice changes nothing.
    if (counter > mine.size()) mine.push_back(list[i]);
  }
  return ImportOutcome{};
}

std::expected<std::string, std::string> TestDoc::export_snapshot() {
  return snapshot_of(ops);
}

VersionVector TestDoc::version() const {
  VersionVector v;
  // import() can leave an empty list behind for a peer whose update was pending; such a peer must
  // not appear in the version.
  for (auto& [peer, list] : ops)
    if (!list.empty()) v.emplace_back(peer, list.size());
  return v;
}

std::expected<VersionVector, std::string> TestCodec::snapshot_end_version(std::string_view bytes) const {
  auto snap = parse_snapshot(bytes);
  if (!snap) return std::unexpected(snap.error());
  TestDoc doc;
  doc.ops = std::move(*snap);
  return doc.version();
}

std::string snapshot_of(const std::map<std::uint64_t, std::vector<std::string>>& ops) {
  std::string s = "S";
  for (auto& [peer, list] : ops) {
    s += std::to_string(peer) + "=";
    for (std::size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
    s += ";";
  }
  return s;
}

std::string update_of(std::uint64_t peer, std::uint64_t first, const std::vector<std::string>& ops) {
  std::string s = "U" + std::to_string(peer) + "@" + std::to_string(first) + "=";
  for (std::size_t i = 0; i < ops.size(); ++i) s += (i ? "," : "") + ops[i];
  return s;
}

}  // namespace tavik::store::testing
