/*
 * Declares low() for the inline function in high.hpp.
 */
#pragma once

int low();
