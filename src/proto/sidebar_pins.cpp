#include "proto/sidebar_pins.hpp"

#include <algorithm>

namespace tavik::proto {
namespace {

constexpr std::size_t kMaxKeyLength = 8192;
constexpr std::size_t kSeedBytes = 149;
constexpr char kDigits[] = "0123456789abcdef";

void remove_all(std::vector<std::string>& list, const std::string& id) { std::erase(list, id); }

void place(std::vector<std::string>& list, const std::string& id, const std::optional<std::string>& after,
           const std::optional<std::string>& before) {
  remove_all(list, id);
  if (before) {
    if (auto it = std::find(list.begin(), list.end(), *before); it != list.end()) {
      list.insert(it, id);
      return;
    }
  }
  if (after) {
    if (auto it = std::find(list.begin(), list.end(), *after); it != list.end()) {
      list.insert(it + 1, id);
      return;
    }
  }
  list.push_back(id);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength || key.back() == '0') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return digit_value(c) >= 0; });
}

bool valid_seed(std::string_view seed) {
  if (seed.empty() || seed.size() > kSeedBytes) return false;
  return std::all_of(seed.begin(), seed.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 0 && byte < 0x80;
  });
}

}  // namespace

void SidebarPinChange::project(std::vector<std::string>& pinned) const {
  struct Visitor {
    std::vector<std::string>& list;
    void operator()(const Pin& pin) const { place(list, pin.session_id, pin.after, pin.before); }
    void operator()(const Move& move) const {
      if (std::find(list.begin(), list.end(), move.session_id) == list.end()) return;
      place(list, move.session_id, move.after, move.before);
    }
    void operator()(const Unpin& unpin) const { remove_all(list, unpin.session_id); }
    void operator()(const Section& section) const {
      if (const auto* assign = std::get_if<SidebarSectionChange::Assign>(&section.change.change))
        remove_all(list, assign->session_id);
    }
  };
  std::visit(Visitor{pinned}, change);
}

std::string PinOrderError::display() const {
  switch (kind) {
    case Kind::InvalidBounds:
      return "Invalid pin ordering bounds";
    case Kind::TooLong:
      return "Pin ordering key is too long";
  }
  return {};
}

std::expected<std::string, PinOrderError> pin_order_key_between(std::optional<std::string_view> lower,
                                                                std::optional<std::string_view> upper,
                                                                std::string_view seed) {
  const auto invalid = std::unexpected(PinOrderError{PinOrderError::Kind::InvalidBounds});
  if ((lower && !valid_key(*lower)) || (upper && !valid_key(*upper)) || !valid_seed(seed)) return invalid;
  if (lower && upper && !(*lower < *upper)) return invalid;

  // Walk both bounds digit by digit until there is room for a middle digit.
  // Once the key has taken a digit below the upper bound's, it already sorts
  // before it and the upper bound stops constraining.
  std::string key;
  bool upper_active = upper.has_value();
  for (std::size_t k = 0;; ++k) {
    const int b = (lower && k < lower->size()) ? digit_value((*lower)[k]) : 0;
    const int a = (upper_active && k < upper->size()) ? digit_value((*upper)[k]) : 16;
    if (b + 1 < a) {
      key += kDigits[(a + b) / 2];
      break;
    }
    key += kDigits[b];
    if (b != a) upper_active = false;
    if (key.size() >= kMaxKeyLength) return std::unexpected(PinOrderError{PinOrderError::Kind::TooLong});
  }

  // The seed makes keys of concurrent writes between the same bounds differ;
  // the final "8" keeps the key from ending in "0".
  for (std::size_t i = 0; i < kSeedBytes; ++i) {
    const auto byte = i < seed.size() ? static_cast<unsigned char>(seed[i]) : 0;
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0x0F];
  }
  key += '8';
  if (key.size() > kMaxKeyLength) return std::unexpected(PinOrderError{PinOrderError::Kind::TooLong});
  return key;
}

}  // namespace tavik::proto
