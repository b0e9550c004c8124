#include "update/manifest.hpp"

#include <gtest/gtest.h>
