#include "proto/terminal_params.hpp"

#include <gtest/gtest.h>
