/*
 * Returns the constant 1 that middle, side and top build on.
 */
#include "engine/bottom/bottom.hpp"

int bottom() { return 1; }
