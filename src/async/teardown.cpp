/*
 * A per-thread flag that nested scopes save and restore, so an inner one leaves it set.
 */
#include "async/teardown.hpp"

namespace tavik::async {
namespace {
thread_local bool t_dropping = false;
}  // namespace

DroppingWork::DroppingWork() : outer_(t_dropping) { t_dropping = true; }

DroppingWork::~DroppingWork() { t_dropping = outer_; }

bool dropping_work() { return t_dropping; }

}  // namespace tavik::async
