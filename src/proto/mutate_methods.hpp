#pragma once
// Mutate, the one method that changes the registry's chats, spaces and
// devices: its declaration. Its record is that of proto/mutate.hpp; the
// reply depends on the change made and reaches clients as a JSON value.
#include "json/value.hpp"
#include "proto/method.hpp"
#include "proto/mutate.hpp"

namespace tavik::proto {

inline constexpr Method<MutateParams, json::Value> kMutate{"Mutate"};

}  // namespace tavik::proto
