/*
 * Returns Error's Io kind as an int, 0, through a file-local alias.
 */
#include "errors.hpp"

namespace fixture {
namespace {

using Kind = Error::Kind;

}  // namespace

int alias_a() { return static_cast<int>(Kind::Io); }

}  // namespace fixture
