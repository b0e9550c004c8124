#include "proto/change_requests.hpp"
