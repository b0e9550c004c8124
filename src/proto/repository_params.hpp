#pragma once
// Parameter records of the repository, worktree, history and repository configuration methods.

namespace tavik::proto {}  // namespace tavik::proto
