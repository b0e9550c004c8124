/*
 * Repeats alias_a.cpp's alias for the same type, which one translation unit may hold twice.
 */
#include "errors.hpp"

namespace fixture {
namespace {

using Kind = Error::Kind;

}  // namespace

int alias_b() { return static_cast<int>(Kind::Io); }

}  // namespace fixture
