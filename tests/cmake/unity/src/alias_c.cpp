/*
 * Kind means Other::Kind here, so sharing a translation unit with alias_a.cpp would clash.
 */
#include "errors.hpp"

namespace fixture {
namespace {

using Kind = Other::Kind;

}  // namespace

int alias_c() { return static_cast<int>(Kind::Parse); }

}  // namespace fixture
