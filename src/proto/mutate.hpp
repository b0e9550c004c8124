#pragma once
// The registry changes that clients and agents send with Mutate.

namespace tavik::proto {}  // namespace tavik::proto
