#include "proto/upload_params.hpp"

#include <gtest/gtest.h>
