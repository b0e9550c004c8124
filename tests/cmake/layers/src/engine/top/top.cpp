#include "engine/top/top.hpp"

// The bottom room through the middle one: a link of a link.
#include "engine/bottom/bottom.hpp"
#include "engine/middle/middle.hpp"

int top() { return middle() + bottom(); }
