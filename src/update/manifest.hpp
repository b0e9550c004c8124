#pragma once
// The release manifest as the update machinery reads it.

namespace tavik::update {}  // namespace tavik::update
