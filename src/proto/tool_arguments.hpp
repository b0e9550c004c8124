#pragma once
// Argument records of the agents' tools and the descriptors of the tool list.

namespace tavik::proto {}  // namespace tavik::proto
