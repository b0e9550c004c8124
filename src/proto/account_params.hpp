#pragma once
// Parameter records of the account, organisation, sign-in and settings methods.

namespace tavik::proto {}  // namespace tavik::proto
