#pragma once
// Parameter records of the chat, queue, background-task and harness methods.

namespace tavik::proto {}  // namespace tavik::proto
