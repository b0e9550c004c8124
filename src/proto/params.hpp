#pragma once
// Reading a method's parameter record from a request's params.

namespace tavik::proto {}  // namespace tavik::proto
