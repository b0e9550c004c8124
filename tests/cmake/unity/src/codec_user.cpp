/*
 * Applies encode() twice, adding 2 in all: 5 becomes 7.
 */
#include "codec.hpp"

namespace fixture {

int twice_encoded(int value) { return encode(encode(value)); }

}  // namespace fixture
