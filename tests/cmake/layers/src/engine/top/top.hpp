/*
 * Declares top(), which sums middle() and bottom(): 3 + 1 = 4.
 */
#pragma once

int top();
