// Sign-in, accounts, organisations and updates.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_account_methods(MethodTable& table) {
}

}  // namespace tavik::engine
