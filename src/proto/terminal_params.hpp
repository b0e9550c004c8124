#pragma once
// Parameter records of the terminal and command methods.

namespace tavik::proto {}  // namespace tavik::proto
