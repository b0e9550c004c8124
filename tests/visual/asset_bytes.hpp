#pragma once
// An asset's bytes from a test's own text.
#include <memory>
#include <string>
#include <utility>

#include "visual/assets.hpp"

namespace tavik::visual::testing {

inline AssetBytes asset_bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace tavik::visual::testing
