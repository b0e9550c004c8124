#pragma once
#include <string>

namespace tavik::base {

// A new identifier, unique across processes and devices: a random (version 4)
// UUID in its lower-case hyphenated text form.
std::string new_id();

// Fills `out` with `len` bytes from the system's cryptographic generator.
void random_bytes(void* out, std::size_t len);

}  // namespace tavik::base
