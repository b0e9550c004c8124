#include "proto/change_requests.hpp"

#include <gtest/gtest.h>
