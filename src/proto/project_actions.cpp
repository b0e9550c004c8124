#include "proto/project_actions.hpp"
