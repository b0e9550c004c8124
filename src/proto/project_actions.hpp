#pragma once
// Project actions: their drafts and parameter records.

namespace tavik::proto {}  // namespace tavik::proto
