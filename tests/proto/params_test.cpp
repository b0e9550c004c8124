#include "proto/params.hpp"

#include <gtest/gtest.h>
