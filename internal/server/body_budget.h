// A cap on the bytes of request bodies the server holds at once, across all
// connections, with a smaller one for each client. A request reserves its
// body's size before the body is read and gives it back once its handler
// is done, so clients that declare large bodies together cannot make the
// server hold more than the cap, and one client (an address, or an
// account from any address) cannot take more than its share of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server {

class BodyBudget {
 public:
  // share: the most one address, or one account, may hold at once.
  BodyBudget(size_t capacity, size_t share)
      : capacity_(capacity), share_(share) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Who a body is for: the peer's address and, once its token is checked,
  // the account.
  struct Holder {
    std::string address;
    std::optional<int64_t> account;
  };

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
    Reservation(BodyBudget* budget, size_t bytes, Holder holder)
        : budget_(budget), bytes_(bytes), holder_(std::move(holder)) {}
    void release();

    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
    Holder holder_;
  };

  // A reservation of n bytes for holder, or nullopt when fewer than n are
  // free in the budget or in the holder's share. Safe from any thread.
  std::optional<Reservation> Reserve(uint64_t n, Holder holder);

  // Bytes reserved now, in all and by one address.
  size_t held() const;
  size_t heldBy(std::string_view address) const;

 private:
  void giveBack(size_t bytes, const Holder& holder);

  const size_t capacity_;
  const size_t share_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::map<std::string, size_t, std::less<>> byAddress_;
  std::map<int64_t, size_t> byAccount_;
};

}  // namespace server
