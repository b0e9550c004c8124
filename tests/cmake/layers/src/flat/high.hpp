/*
 * Defines high() inline over low(), so code using it must link low().
 */
#pragma once

#include "flat/low.hpp"

inline int high() { return low() + 1; }
