#include "engine/methods/folders.hpp"
