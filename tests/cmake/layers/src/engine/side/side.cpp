/*
 * Adds 1 to bottom(), giving 2, without going through middle().
 */
#include "engine/side/side.hpp"

#include "engine/bottom/bottom.hpp"

int side() { return bottom() + 1; }
