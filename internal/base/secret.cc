#include "internal/base/secret.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace vault {

// sodium_memzero needs no sodium_init, so wiping works before and without
// any other use of the crypto layer.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

void LockSecret(void* p, size_t n) { (void)sodium_mlock(p, n); }
void UnlockSecret(void* p, size_t n) { (void)sodium_munlock(p, n); }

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
