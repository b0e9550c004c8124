#include "update/manifest.hpp"
