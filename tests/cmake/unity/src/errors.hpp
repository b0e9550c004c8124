/*
 * Holds two unrelated enums named Kind, kept apart by their enclosing structs.
 */
#pragma once

namespace fixture {

struct Error {
  enum class Kind { Io };
};
struct Other {
  enum class Kind { Parse };
};

}  // namespace fixture
