#include "proto/change_request_params.hpp"

#include <gtest/gtest.h>
