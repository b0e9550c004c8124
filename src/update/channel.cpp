/*
 * Decides which release channel this install follows, builds the feed folder for it and compares
 * dotted macOS version numbers. The choice combines three inputs: the kind of install, the version
 * in the application bundle and the channel record in the data directory. That directory is shared
 * process state behind a mutex; until it is set, the choice is made without a record.
 */
#include "update/channel.hpp"

#include <mutex>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "update/install.hpp"
#include "update/version.hpp"

namespace tavik::update::channel {
namespace {

std::mutex g_mutex;  // guards g_data_dir
std::optional<std::filesystem::path> g_data_dir;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

Channel of_version(std::string_view version) {
  version = base::trim_white_space(version);
  // Only the first hyphen counts: "1.4.0-Beta.2" leaves "beta.2" and is beta, while
  // "1.4.0-rc-beta" leaves "rc-beta" and is stable.
  auto dash = version.find('-');
  if (dash == std::string_view::npos) return Channel::Stable;
  std::string rest;
  for (char c : version.substr(dash + 1)) rest.push_back(lower(c));
  return rest.starts_with("beta") ? Channel::Beta : Channel::Stable;
}

std::string base(Channel channel, std::string_view base_url) {
  std::string text(base_url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (channel == Channel::Beta) text += "/beta";
  return text;
}

void set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mutex);
  if (!g_data_dir) g_data_dir = std::move(dir);
}

std::optional<std::filesystem::path> data_dir() {
  std::lock_guard lock(g_mutex);
  return g_data_dir;
}

std::optional<ChannelRecord> read_channel_record(const std::filesystem::path& dir) {
  auto text = base::read_file(dir / "update-channel.json");
  if (!text) return std::nullopt;
  auto record = json::read_text<ChannelRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Channel selected() {
  auto* app = std::get_if<InstallKind::MacApp>(&detect_install().value);
  if (!app) return Channel::Stable;
  auto version = bundle_app_version(app->bundle);
  std::optional<ChannelRecord> record;
  if (auto dir = data_dir()) record = read_channel_record(*dir);
  if (!version) return record ? record->channel : Channel::Stable;
  if (!record) return of_version(*version);
  if (record->channel == Channel::Stable) return Channel::Stable;
  // A beta record that is claimed but not chosen holds only while the bundle itself is a beta:
  // with claimed_by set, chosen false and version "1.4.0" the answer is stable.
  if (record->claimed_by && !record->chosen && of_version(*version) != Channel::Beta) return Channel::Stable;
  return Channel::Beta;
}

std::optional<std::string> macos_version() { return std::nullopt; }

std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text) {
  text = base::trim_white_space(text);
  std::vector<std::uint64_t> out;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    auto v = parse_decimal_u64(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool macos_at_least(std::string_view have, std::string_view need) {
  auto a = dotted_numbers(have), b = dotted_numbers(need);
  if (!a || !b) return false;
  const std::size_t n = std::max(a->size(), b->size());
  // Equal lengths make "14" and "14.0" compare as {14, 0} and {14, 0}; unpadded, the shorter
  // vector would order first and the check would fail.
  a->resize(n, 0);
  b->resize(n, 0);
  return *a >= *b;
}

}  // namespace tavik::update::channel
