/*
 * Decides what an install is told about a release through tests whose order matters. First comes
 * whether the release is newer or a return to stable, then whether macOS or the engine holds it
 * back, and last whether it is an update or a switch. The channel record is read only when a beta
 * build meets a stable release.
 */
#include "update/offer.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "update/channel.hpp"
#include "update/version.hpp"

namespace tavik::update {

Offer offer(const LatestRelease& release, std::string_view current_version,
            const std::optional<std::string>& bundle_engine_version, const std::optional<std::string>& macos_version) {
  const std::string& version = release.manifest.version;
  if (!parse_version(version)) return {Offer::None{}};
  if (base::trim_white_space(version) == base::trim_white_space(current_version)) return {Offer::None{}};
  bool back_to_stable = false;
  if (release.channel == channel::Channel::Stable && channel::of_version(current_version) == channel::Channel::Beta) {
    if (auto dir = channel::data_dir())
      if (auto record = channel::read_channel_record(*dir))
        back_to_stable = record->channel == channel::Channel::Stable && !record->released;
  }
  // A return to stable skips this test, because the stable version may be older than the beta it
  // replaces.
  if (!back_to_stable && !version_newer(version, current_version)) return {Offer::None{}};
  if (macos_version && release.manifest.minimum_macos &&
      !channel::macos_at_least(*macos_version, *release.manifest.minimum_macos))
    return {Offer::Held{fmt::format("Vessik {} needs macOS {} or later. This Mac has macOS {}.", version,
                                    *release.manifest.minimum_macos, *macos_version)}};
  if (!back_to_stable) return {Offer::Update{}};
  // Without an engine version the release's own version stands in; the const reference keeps
  // value_or's temporary alive.
  const std::string& release_engine = release.manifest.engine_version.value_or(version);
  if (bundle_engine_version && version_newer(*bundle_engine_version, release_engine))
    return {Offer::Held{fmt::format("This beta's engine ({}) is newer than Vessik {}'s. You'll move to Stable once it "
                                    "catches up.",
                                    *bundle_engine_version, version)}};
  // Only a return to stable gets this far.
  if (version_newer(version, current_version)) return {Offer::Update{}};
  return {Offer::Switch{}};
}

}  // namespace tavik::update
