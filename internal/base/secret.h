// SecretBytes: the one holder of key material and passwords. Move-only; wipes
// itself when destroyed or moved from. Reading needs an explicit Reveal().
// SecretString: its text form, for passwords, notes, one-time secrets, field
// values and tokens, which may also grow.
// LockedBytes: the same for keys a process keeps for a long time, in memory
// that is never swapped out nor written into a core dump.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vault {

// Wipes memory in a way the compiler may not drop.
void Wipe(void* p, size_t n);
inline void WipeString(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}

// Best effort: keeps n bytes at p out of swap (and, when they fill whole
// pages, out of core dumps); a refusal (the locked-memory limit) is no
// error. Unlocking wipes the bytes.
void LockSecret(void* p, size_t n);
void UnlockSecret(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) { lock(); }
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {
    lock();
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // An explicit copy, for the rare places that must hold two owners.
  SecretBytes Clone() const {
    SecretBytes c(b_.size());
    std::copy(b_.begin(), b_.end(), c.b_.begin());
    return c;
  }

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  unsigned char* data() { return b_.data(); }
  const unsigned char* data() const { return b_.data(); }
  std::string_view Reveal() const {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }

 private:
  void lock() {
    if (!b_.empty()) LockSecret(b_.data(), b_.size());
  }
  void wipe() {
    if (!b_.empty()) {
      Wipe(b_.data(), b_.size());
      UnlockSecret(b_.data(), b_.size());
    }
    b_.clear();
  }
  std::vector<unsigned char> b_;
};

inline void PrintTo(const SecretBytes& s, std::ostream* os) {
  *os << "SecretBytes(" << s.size() << " bytes)";
}

// Text that is a secret. Move-only: a copy is made only by Clone(). The
// bytes live in a heap buffer of the object's own, never in space inside
// the object (where std::string keeps short strings, and where a move
// would leave them behind), and every buffer is wiped before it is given
// back: when the object dies, when it is moved over, and when it grows,
// which copies into a larger buffer first. reserve() or WithCapacity()
// spares the copies where the final size is known.
//
// Unlike SecretBytes the buffer is not locked in memory: items hold
// thousands of these, each lock costs two system calls, and unlocking a
// buffer unlocks the whole page, which other live secrets may share. The
// programs keep their memory out of core dumps instead (KeepMemoryPrivate).
class SecretString {
 public:
  SecretString() = default;
  // A copy of s, in a buffer of exactly its size.
  explicit SecretString(std::string_view s) { assign(s); }
  SecretString(SecretString&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { release(); }

  // An empty string that takes n bytes before it first grows.
  static SecretString WithCapacity(size_t n) {
    SecretString s;
    s.reserve(n);
    return s;
  }
  // An explicit copy, for the rare places that must hold two owners.
  SecretString Clone() const { return SecretString(Reveal()); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  // The text; its data() is followed by a NUL, for C interfaces.
  std::string_view Reveal() const {
    return p_ == nullptr ? std::string_view("", 0)
                         : std::string_view(p_, size_);
  }
  // The size() bytes, to fill in place; null while nothing was allocated.
  char* data() { return p_; }

  // Grows the buffer to hold at least n bytes.
  void reserve(size_t n);
  // The new bytes, if any, are c.
  void resize(size_t n, char c = '\0');
  void append(std::string_view s);
  void append(size_t n, char c);
  void push_back(char c) { append(1, c); }
  // Wipes the last byte; the string must not be empty.
  void pop_back();
  SecretString& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  SecretString& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // Replaces the text, wiping the old one.
  void assign(std::string_view s);
  // Wipes the text and keeps the buffer.
  void clear();

  // Whether the text is s, in time that depends only on the lengths.
  bool Equals(std::string_view s) const;

 private:
  // Grows to at least need bytes, doubling so that appends stay linear.
  void grow(size_t need);
  // Whether s lies in this string's bytes.
  bool holds(std::string_view s) const;
  void release();
  char* p_ = nullptr;  // cap_ + 1 bytes (the NUL) when not null
  size_t size_ = 0;
  size_t cap_ = 0;
};

inline bool operator==(const SecretString& a, const SecretString& b) {
  return a.Equals(b.Reveal());
}
inline bool operator==(const SecretString& a, std::string_view b) {
  return a.Equals(b);
}

inline void PrintTo(const SecretString& s, std::ostream* os) {
  *os << "SecretString(" << s.size() << " bytes)";
}

// A fixed number of bytes in pages of their own between guard pages
// (sodium_malloc), locked in memory (never swapped, left out of core
// dumps), wiped, unlocked and unmapped when the object dies. Move-only.
// Being in pages of their own matters: locks are per page and not counted,
// so a secret sharing a heap page with others is unlocked as soon as any
// of them is.
class LockedBytes {
 public:
  // Whether memory the system refuses to lock (its limit on locked memory,
  // RLIMIT_MEMLOCK, is too low) is an error, or is taken as it is: still in
  // pages of its own, out of core dumps and wiped at the end.
  enum class Locking { kRequired, kWherePossible };

  // Zeroed bytes; an error when the memory cannot be mapped, or (with
  // kRequired) locked.
  static Result<LockedBytes> Make(size_t n,
                                  Locking locking = Locking::kRequired);
  // A copy of bytes, made as by Make.
  static Result<LockedBytes> Copy(std::string_view bytes,
                                  Locking locking = Locking::kRequired);

  LockedBytes() = default;
  LockedBytes(LockedBytes&& o) noexcept;
  LockedBytes& operator=(LockedBytes&& o) noexcept;
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  ~LockedBytes();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char* data() { return p_; }
  const unsigned char* data() const { return p_; }
  std::string_view Reveal() const {
    return {reinterpret_cast<const char*>(p_), size_};
  }

 private:
  void release();
  unsigned char* p_ = nullptr;
  size_t size_ = 0;
};

inline void PrintTo(const LockedBytes& s, std::ostream* os) {
  *os << "LockedBytes(" << s.size() << " bytes)";
}

}  // namespace vault
