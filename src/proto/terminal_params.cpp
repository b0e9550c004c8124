#include "proto/terminal_params.hpp"
