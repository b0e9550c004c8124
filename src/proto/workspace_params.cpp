#include "proto/workspace_params.hpp"
