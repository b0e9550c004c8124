/*
 * Declares side() and keeps its use of bottom() out of sight.
 */
#pragma once

int side();
