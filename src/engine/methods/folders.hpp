#pragma once
// Which folder of this device a request that names a chat or a project
// space acts on.

namespace tavik::engine {}  // namespace tavik::engine
