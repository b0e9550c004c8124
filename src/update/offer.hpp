#pragma once
// Whether to offer the newest release found on this install's channel: not
// at all, as an update, as the move from a beta build back to stable, or held
// back with a sentence for the person. The status record, the `update`
// command and ApplyUpdate all decide through here, so they agree.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/release.hpp"

namespace tavik::update {

struct Offer {
  struct None {};
  struct Update {};
  struct Switch {};  // leaving a beta build for the stable channel
  struct Held {
    std::string reason;
  };
  std::variant<None, Update, Switch, Held> value;

  bool offered() const {
    return std::holds_alternative<Update>(value) || std::holds_alternative<Switch>(value);
  }
};

Offer offer(const LatestRelease& release, std::string_view current_version,
            const std::optional<std::string>& bundle_engine_version, const std::optional<std::string>& macos_version);

}  // namespace tavik::update
