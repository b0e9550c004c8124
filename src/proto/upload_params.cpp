#include "proto/upload_params.hpp"
