#pragma once
// Release channels (stable and beta), which one this install follows, the
// data directory the update code works in, and the macOS version check that
// holds back a release needing a newer macOS.
//
// On Linux there is no `sw_vers`: the running macOS version is always none,
// so no release is ever held back for its macOS minimum here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tavik::update::channel {

enum class Channel { Stable, Beta };

constexpr auto json_description(json::tag<Channel>) {
  return json::enumeration<Channel>("Channel", {{Channel::Stable, "stable"}, {Channel::Beta, "beta"}});
}

// "stable" or "beta".
std::string_view name(Channel channel);
// Beta when the text after the first hyphen, lower-cased, starts with "beta".
Channel of_version(std::string_view version);
// The channel's folder under the feed's base: the base, plus "/beta" for beta.
std::string base(Channel channel, std::string_view base_url);

// The data directory of the update code; the first call wins.
void set_data_dir(std::filesystem::path dir);
// The directory set, none before the engine or the command set one.
std::optional<std::filesystem::path> data_dir();

// "update-channel.json" in the data directory, kept by the application.
struct ChannelRecord {
  Channel channel = Channel::Stable;
  std::optional<std::string> claimed_by;
  bool chosen = false;
  bool released = false;

  static constexpr auto json = json::record<ChannelRecord>(
      "ChannelRecord", json::field<&ChannelRecord::channel>("channel", json::defaulted),
      json::field<&ChannelRecord::claimed_by>("claimedBy", json::optional_default_none),
      json::field<&ChannelRecord::chosen>("chosen", json::defaulted),
      json::field<&ChannelRecord::released>("released", json::defaulted));
};

// None when the file is missing or cannot be read.
std::optional<ChannelRecord> read_channel_record(const std::filesystem::path& dir);

// The channel this install follows: stable unless it runs from an
// application bundle, which may follow beta.
Channel selected();

// The running macOS version; always none on Linux.
std::optional<std::string> macos_version();
// Dot-separated unsigned numbers, or none.
std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text);
// Whether macOS version `have` is at least `need`; false when either does
// not parse.
bool macos_at_least(std::string_view have, std::string_view need);

}  // namespace tavik::update::channel
