#include "proto/params.hpp"
