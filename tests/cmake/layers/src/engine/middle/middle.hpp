/*
 * Declares middle() alone; callers of bottom() include that header themselves.
 */
#pragma once

int middle();
