#include "proto/chat_params.hpp"

#include <gtest/gtest.h>
