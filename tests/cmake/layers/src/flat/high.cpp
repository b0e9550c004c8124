/*
 * Doubles the inline high(): 2 * (1 + 1) = 4.
 */
#include "flat/high.hpp"

int twice_high() { return 2 * high(); }
