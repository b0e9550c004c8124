/*
 * Supplies the 1 that the inline high() turns into 2.
 */
#include "flat/low.hpp"

int low() { return 1; }
