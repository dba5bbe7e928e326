// A cap on the bytes of request bodies the server holds at once, across all
// connections. A request reserves its body's size before the body is read
// and gives it back once its handler is done, so clients that declare large
// bodies together cannot make the server hold more than the cap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace server {

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes of one body, given back to the budget when destroyed. The budget
  // must outlive it. An empty one holds nothing.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();

    size_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Reservation(BodyBudget* budget, size_t bytes)
        : budget_(budget), bytes_(bytes) {}
    void release();

    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // A reservation of n bytes, or nullopt when fewer than n are free. Safe
  // from any thread.
  std::optional<Reservation> Reserve(uint64_t n);

  // Bytes reserved now.
  size_t held() const { return held_.load(); }

 private:
  const size_t capacity_;
  std::atomic<size_t> held_{0};
};

}  // namespace server
