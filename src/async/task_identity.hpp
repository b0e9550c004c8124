#pragma once
// Who the task running on this thread acts for. A task's identity belongs to
// the task, not to the thread it happens to run on: whoever runs tasks for
// someone (an executor that wraps each step of a task) sets it around every
// step, and code asks for it without being handed it. The toolkit itself
// never reads it; it only clears it where it resumes a waiter inline on the
// thread that woke it, so a woken task never runs as its waker.
//
// There is one identity per thread, and its type belongs to the one layer
// that sets and reads it.

namespace tavik::async {

// The identity of the task running on this thread, or null.
const void* task_identity() noexcept;
// Makes `identity` the current one; returns the one it replaces.
const void* exchange_task_identity(const void* identity) noexcept;

// Sets the identity for its lifetime, restoring the previous one after.
class TaskIdentityScope {
 public:
  explicit TaskIdentityScope(const void* identity) noexcept : previous_(exchange_task_identity(identity)) {}
  ~TaskIdentityScope() { exchange_task_identity(previous_); }
  TaskIdentityScope(const TaskIdentityScope&) = delete;
  TaskIdentityScope& operator=(const TaskIdentityScope&) = delete;

 private:
  const void* previous_;
};

}  // namespace tavik::async
