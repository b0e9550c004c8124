#include "proto/change_request_params.hpp"
