#include "proto/workspace_params.hpp"

#include <gtest/gtest.h>
