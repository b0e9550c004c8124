#include "proto/repository_params.hpp"

#include <gtest/gtest.h>
