#include "doc/queue_params.hpp"
