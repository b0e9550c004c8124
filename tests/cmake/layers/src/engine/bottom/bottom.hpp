/*
 * Declares the function at the base of the other sums.
 */
#pragma once

int bottom();
