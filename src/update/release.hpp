#pragma once
// Which release is the newest on a channel, and bringing its files onto the
// device: release metadata (manifest.json, with latest.txt as the fallback),
// the size probe, and downloads streamed to disk through a partial file,
// hashed as they arrive and checked against the digest the metadata gives.
//
// Every request goes through one client: https only (plain http to a
// loopback host, which is where a test's feed runs), connect time-out 15 s,
// a stall of 30 s fails, redirects followed by hand under the update rule
// (at most nine, never from https down to http).
//
//   auto release = TAVIK_TRY(fetch_latest_from(edge, channel::selected()));
//   TAVIK_TRY(download_release_file_from(edge, release, name, dest));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/channel.hpp"
#include "update/error.hpp"
#include "update/manifest.hpp"

namespace tavik::update {

// Raised from another thread to end the requests and stagings that were
// handed it: a transfer ends at its next look (about once a second while
// it waits for bytes), a staging before its next step; both fail with
// kStoppedMessage and leave nothing behind.
class StopSignal {
 public:
  void raise() { raised_.store(true, std::memory_order_release); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};
inline constexpr std::string_view kStoppedMessage = "stopped before it was done";
inline bool stopped(const StopSignal* stop) { return stop && stop->raised(); }

struct LatestRelease {
  Manifest manifest;
  channel::Channel channel = channel::Channel::Stable;
};

inline constexpr std::uint64_t kMetadataLimit = 1'048'576;
inline constexpr std::chrono::seconds kMetadataDeadline{60};
// A release file whose metadata names no size is refused past this.
inline constexpr std::uint64_t kDownloadLimit = 1ull << 30;
// The whole of one download, however slowly it trickles.
inline constexpr std::chrono::seconds kDownloadDeadline{1800};
inline constexpr std::uint64_t kUnknownSize = 314'572'800;

struct Metadata {
  long status = 0;
  std::string reason;  // the status line's phrase, "Not Found"
  std::string body;    // empty unless the status is 2xx
};

// A bounded GET: the whole request within `deadline`, a body of at most
// kMetadataLimit bytes.
[[nodiscard]] UpdateResult<Metadata> fetch_metadata(const std::string& url,
                                                    std::chrono::milliseconds deadline = kMetadataDeadline,
                                                    const StopSignal* stop = nullptr);

// The newest release on `channel` of the feed under `edge`'s release base.
[[nodiscard]] UpdateResult<LatestRelease> fetch_latest_from(std::string_view edge, channel::Channel channel,
                                                            std::chrono::milliseconds deadline = kMetadataDeadline,
                                                            const StopSignal* stop = nullptr);

// The exact length of a release file, none when the feed does not say.
std::optional<std::uint64_t> remote_size(std::string_view edge, const LatestRelease& release, std::string_view file,
                                         const StopSignal* stop = nullptr);

// Downloads `file` of the release to `dest` through "<dest stem>.partial".
// Refused when the metadata gives no SHA-256 for it; the digest is checked
// before the file takes its name, and a mismatch leaves nothing behind.
[[nodiscard]] UpdateResult<void> download_release_file_from(std::string_view edge, const LatestRelease& release,
                                                            std::string_view file, const std::filesystem::path& dest,
                                                            std::chrono::milliseconds deadline = kDownloadDeadline,
                                                            const StopSignal* stop = nullptr);

// The partial path of a download: the last extension replaced by "partial".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// A SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_;
};

// Whether `expected` (trimmed, any case) names `actual_hex`.
bool digest_matches(std::string_view expected, std::string_view actual_hex);

}  // namespace tavik::update
