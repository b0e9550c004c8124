#include "proto/account_params.hpp"
