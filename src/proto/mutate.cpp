#include "proto/mutate.hpp"
