// Work that runs on a thread of its own while its caller does something
// else: a command that must wait for key derivation can read its vault
// meanwhile. When the system gives no thread, the work runs on the
// caller's thread when joined; the outcome is the same either way.
#pragma once

#include <functional>
#include <memory>

namespace vault {

class SideTask {
 public:
  // Starts work. work must not throw; what it needs must outlive the join.
  explicit SideTask(std::function<void()> work);
  // Joins.
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Returns once work has run.
  void join();

 private:
  struct thread;
  std::function<void()> work_;
  std::unique_ptr<thread> thread_;  // null when work has not been started
};

}  // namespace vault
