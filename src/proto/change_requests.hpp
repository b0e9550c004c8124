#pragma once
// Change-request lists and details as the engine caches and reads them.

namespace tavik::proto {}  // namespace tavik::proto
