#include "proto/mutate.hpp"

#include <gtest/gtest.h>
