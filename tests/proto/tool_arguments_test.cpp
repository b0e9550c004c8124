#include "proto/tool_arguments.hpp"

#include <gtest/gtest.h>
