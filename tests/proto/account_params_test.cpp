#include "proto/account_params.hpp"

#include <gtest/gtest.h>
