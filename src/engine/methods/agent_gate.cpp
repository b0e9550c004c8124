#include "engine/methods/agent_gate.hpp"
