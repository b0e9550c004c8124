#include "proto/tool_arguments.hpp"
