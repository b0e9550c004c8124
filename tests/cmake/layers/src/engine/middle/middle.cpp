/*
 * Adds 2 to bottom(), so the result is 3.
 */
#include "engine/middle/middle.hpp"

#include "engine/bottom/bottom.hpp"

int middle() { return bottom() + 2; }
