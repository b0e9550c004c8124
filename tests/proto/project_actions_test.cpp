#include "proto/project_actions.hpp"

#include <gtest/gtest.h>
