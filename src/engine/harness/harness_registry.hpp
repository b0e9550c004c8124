#pragma once
// The harness registry with its preferences, run environments and the
// engine's default registry, for code that assembles or serves the engine.

#include "engine/harness/discovery.hpp"
#include "engine/harness/prefs.hpp"
#include "engine/harness/registry.hpp"
#include "engine/harness/run_env.hpp"
