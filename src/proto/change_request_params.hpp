#pragma once
// Parameter records of the change-request methods.

namespace tavik::proto {}  // namespace tavik::proto
