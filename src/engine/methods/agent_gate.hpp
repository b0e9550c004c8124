#pragma once
// What agents may ask of the engine: the screening of their requests.

namespace tavik::engine {}  // namespace tavik::engine
