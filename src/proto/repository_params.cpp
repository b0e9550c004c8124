#include "proto/repository_params.hpp"
