// A batch push's body read as it arrives: the JSON array is cut into its
// elements, and each is parsed and checked on its own as soon as it is
// complete. The body's text is never held whole, only the versions read
// so far and the element being read, so what a batch costs is about what
// the budget reserved for its body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace server {

class BatchBody {
 public:
  // One element: the version it holds, or why it is none (the text of its
  // answer).
  struct Item {
    std::optional<vault::Version> version;
    std::string invalid;
  };

  // Takes the next bytes of the body. An error ends the body, and its
  // text is what the request is refused with (400): a malformed batch, or
  // more versions than a batch may hold. Nothing is taken after one.
  vault::Error Put(std::string_view bytes);
  // The body is over: an error like Put's when the array is not complete.
  vault::Error Finish();

  std::vector<Item>& items() { return items_; }

 private:
  enum class State { kStart, kFirst, kNext, kInElement, kAfter, kEnd };

  vault::Error putByte(char c);
  // Parses and checks the element text collected so far.
  vault::Error takeElement();

  State state_ = State::kStart;
  std::string element_;  // the text of the element being read
  int depth_ = 0;        // of brackets and braces within it
  bool inString_ = false;
  bool escaped_ = false;
  vault::Error failed_;
  std::vector<Item> items_;
};

}  // namespace server
