#pragma once
// Parameter records of the workspace file, folder and search methods.

namespace tavik::proto {}  // namespace tavik::proto
