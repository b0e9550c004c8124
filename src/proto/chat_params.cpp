#include "proto/chat_params.hpp"
