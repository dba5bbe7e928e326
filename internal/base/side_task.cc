#include "internal/base/side_task.h"

#include <pthread.h>

#include <utility>

namespace vault {

struct SideTask::thread {
  pthread_t id;
};

namespace {

void* runWork(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

SideTask::SideTask(std::function<void()> work) : work_(std::move(work)) {
  auto t = std::make_unique<thread>();
  if (::pthread_create(&t->id, nullptr, runWork, &work_) == 0) {
    thread_ = std::move(t);
  }
}

SideTask::~SideTask() { join(); }

void SideTask::join() {
  if (thread_) {
    ::pthread_join(thread_->id, nullptr);
    thread_.reset();
  } else if (work_) {
    work_();
  }
  work_ = nullptr;
}

}  // namespace vault
