#include "internal/base/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace vault {

// sodium_memzero needs no sodium_init, so wiping works before and without
// any other use of the crypto layer.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

void LockSecret(void* p, size_t n) { (void)sodium_mlock(p, n); }
void UnlockSecret(void* p, size_t n) { (void)sodium_munlock(p, n); }

void SecretString::reserve(size_t n) {
  if (n <= cap_) return;
  char* p = new char[n + 1];
  if (size_ > 0) std::memcpy(p, p_, size_);
  p[size_] = '\0';
  release();  // keeps size_
  p_ = p;
  cap_ = n;
}

void SecretString::grow(size_t need) {
  if (need <= cap_) return;
  reserve(std::max(need, 2 * cap_));
}

void SecretString::release() {
  if (p_ == nullptr) return;
  Wipe(p_, cap_ + 1);
  delete[] p_;
  p_ = nullptr;
  cap_ = 0;
}

void SecretString::resize(size_t n, char c) {
  if (n < size_) {
    Wipe(p_ + n, size_ - n);
  } else if (n > size_) {
    grow(n);
    std::memset(p_ + size_, c, n - size_);
  }
  size_ = n;
  if (p_ != nullptr) p_[size_] = '\0';
}

void SecretString::append(std::string_view s) {
  if (s.empty()) return;
  // s may be a part of this string, which growing frees.
  const bool inside = holds(s);
  const size_t offset = inside ? static_cast<size_t>(s.data() - p_) : 0;
  grow(size_ + s.size());
  const char* from = inside ? p_ + offset : s.data();
  std::memmove(p_ + size_, from, s.size());
  size_ += s.size();
  p_[size_] = '\0';
}

bool SecretString::holds(std::string_view s) const {
  const std::less_equal<const char*> le;
  return p_ != nullptr && le(p_, s.data()) && le(s.data(), p_ + size_);
}

void SecretString::append(size_t n, char c) {
  if (n == 0) return;
  resize(size_ + n, c);
}

void SecretString::pop_back() {
  if (size_ == 0) return;
  resize(size_ - 1);
}

void SecretString::assign(std::string_view s) {
  if (holds(s)) {
    const size_t n = s.size();
    std::memmove(p_, s.data(), n);
    resize(n);
    return;
  }
  clear();
  reserve(s.size());
  append(s);
}

void SecretString::clear() {
  if (p_ != nullptr) Wipe(p_, size_);
  size_ = 0;
}

bool SecretString::Equals(std::string_view s) const {
  if (s.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(p_, s.data(), size_) == 0;
}

Result<LockedBytes> LockedBytes::Make(size_t n, Locking locking) {
  // sodium_malloc needs the page size that sodium_init finds.
  if (sodium_init() < 0) return Errorf("cannot map memory for keys");
  // A mapping of its own between guard pages, so that locking it locks
  // nothing else and unlocking it unlocks nothing another object locked.
  void* p = sodium_malloc(n);
  if (p == nullptr) return Errorf("cannot map memory for keys");
  // sodium_malloc locks the pages too, but says nothing when it cannot;
  // locking them again finds out. Also keeps them out of core dumps, which
  // holds even when the lock is refused.
  if (sodium_mlock(p, n) != 0 && locking == Locking::kRequired) {
    const int err = errno;
    sodium_free(p);
    return Errorf("cannot lock memory for keys: %s", ErrnoText(err));
  }
  sodium_memzero(p, n);
  LockedBytes b;
  b.p_ = static_cast<unsigned char*>(p);
  b.size_ = n;
  return b;
}

Result<LockedBytes> LockedBytes::Copy(std::string_view bytes, Locking locking) {
  Result<LockedBytes> b = Make(bytes.size(), locking);
  if (!b.ok()) return b.error();
  if (!bytes.empty()) std::memcpy(b->p_, bytes.data(), bytes.size());
  return b;
}

LockedBytes::LockedBytes(LockedBytes&& o) noexcept : p_(o.p_), size_(o.size_) {
  o.p_ = nullptr;
  o.size_ = 0;
}

LockedBytes& LockedBytes::operator=(LockedBytes&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

LockedBytes::~LockedBytes() { release(); }

void LockedBytes::release() {
  if (p_ == nullptr) return;
  // Zeroes the pages, unlocks and unmaps them.
  sodium_free(p_);
  p_ = nullptr;
  size_ = 0;
}

}  // namespace vault
