// A version's sealed bytes, held either as bytes or as the Base64 text they
// were read from. Reading a large vault file would otherwise decode (and
// allocate) every blob of every version although a command decrypts only a
// few: the text stays inside the file's bytes, shared with the vault that
// read them, and is decoded on first use. Where it is used it behaves as the
// std::optional<std::string> it replaces.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

class LazyBlob {
 public:
  LazyBlob() = default;
  LazyBlob(std::nullopt_t) {}  // NOLINT: as optional's
  LazyBlob(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT
  LazyBlob(const char* bytes) : bytes_(std::string(bytes)) {}  // NOLINT
  LazyBlob(std::optional<std::string> bytes)  // NOLINT
      : bytes_(std::move(bytes)) {}

  // The blob whose Base64 text is text, which must be canonical (checked by
  // the caller with IsCanonicalBase64) and must lie in memory that owner
  // keeps alive: every copy of the blob holds owner too.
  static LazyBlob View(std::shared_ptr<const void> owner,
                       std::string_view text);

  bool has_value() const { return bytes_.has_value() || owner_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // The bytes, decoded on first use and kept. As with optional, only when
  // has_value(). A first use is a write to this object: blobs are not
  // shared between threads.
  const std::string& operator*() const { return decoded(); }
  const std::string* operator->() const { return &decoded(); }
  // Changing the bytes lets go of the text.
  std::string& operator*() { return own(); }
  std::string* operator->() { return &own(); }
  std::string value_or(std::string_view other) const {
    return has_value() ? decoded() : std::string(other);
  }
  std::string& emplace() {
    reset();
    return bytes_.emplace();
  }
  void reset() {
    bytes_.reset();
    owner_.reset();
    text_ = {};
  }

  // The same blob, from now on held as text, which must be the canonical
  // Base64 of its bytes, in memory that owner keeps alive. Bytes already
  // decoded are kept; the memory the blob held before is let go.
  void rebase(std::shared_ptr<const void> owner, std::string_view text);

  // The Base64 text when the blob is still held as its text, else nothing.
  std::optional<std::string_view> text() const {
    if (owner_ == nullptr) return std::nullopt;
    return text_;
  }
  // The length of the Base64 text of the bytes, without decoding; 0 when
  // there is no blob.
  size_t encodedSize() const;
  // Whether text is the canonical Base64 of the bytes, without decoding.
  bool encodesAs(std::string_view text) const;

  // Two blobs are equal when both are absent or both hold the same bytes.
  // Texts are compared as they are: canonical Base64 is one text per bytes.
  friend bool operator==(const LazyBlob& a, const LazyBlob& b);

 private:
  const std::string& decoded() const;
  std::string& own();

  // The bytes when owned, or the text's decoding once made.
  mutable std::optional<std::string> bytes_;
  // While the blob is a view: what keeps text_ alive.
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

// Canonical Base64 as the writer makes it: padded, no line breaks, zero
// bits after the last byte. One text per bytes, so texts compare as bytes.
bool IsCanonicalBase64(std::string_view text);
// How many bytes from p on (at most n) are in the Base64 alphabet, padding
// left out: where the text of a blob ends, found in the one pass that also
// checks it.
size_t Base64AlphabetRun(const char* p, size_t n);
// Decodes canonical Base64 into out; false for any other text.
bool DecodeCanonicalBase64(std::string_view text, std::string& out);
// Whether text is the canonical Base64 of bytes, without making it.
bool Base64Holds(std::string_view text, std::string_view bytes);

}  // namespace vault
