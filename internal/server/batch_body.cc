/*
 * Splits a JSON array that arrives in pieces of any size into its elements, one byte at a time.
 * Put feeds putByte, which collects an element's text and calls takeElement once the element ends;
 * that parses the text and files it as a version or as the reason it is none. All progress lives
 * in members, so an element may span many Put calls. The first error from Put sticks, and Finish
 * has to follow the last Put to catch an array left open.
 */
#include "internal/server/batch_body.h"

#include "internal/json/json.h"
#include "internal/server/api.h"
#include "internal/server/validate.h"

namespace server {
namespace {

using vault::Error;
using vault::Errorf;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error malformed(std::string_view why) {
  return Errorf("malformed batch: %s", why);
}

}  // namespace

Error BatchBody::Put(std::string_view bytes) {
  if (failed_) return failed_;
  for (const char c : bytes) {
    failed_ = putByte(c);
    if (failed_) return failed_;
  }
  return Error();
}

Error BatchBody::Finish() {
  if (failed_) return failed_;
  // A body of nothing but whitespace also ends here, since kStart skips it.
  if (state_ == State::kStart) return malformed("the body is empty");
  if (state_ != State::kEnd) return malformed("the array does not end");
  return Error();
}

// The array's own syntax is read here; an element's, apart from where it
// ends, is the JSON reader's to judge.
Error BatchBody::putByte(char c) {
  switch (state_) {
    case State::kStart:
      if (isSpace(c)) return Error();
      if (c != '[') return Errorf("a batch must be a JSON array of versions");
      state_ = State::kFirst;
      return Error();
    case State::kFirst:
    case State::kNext:
      if (isSpace(c)) return Error();
      if (c == ']') {
        // kNext is reached only past a comma, so [ ] is an empty batch while [1,] is refused.
        if (state_ == State::kNext) return malformed("a comma before ]");
        state_ = State::kEnd;
        return Error();
      }
      state_ = State::kInElement;
      depth_ = c == '{' || c == '[' ? 1 : 0;
      inString_ = c == '"';
      escaped_ = false;
      element_ += c;
      return Error();
    case State::kInElement:
      break;
    case State::kAfter:
      if (isSpace(c)) return Error();
      if (c == ',') {
        state_ = State::kNext;
        return Error();
      }
      if (c == ']') {
        state_ = State::kEnd;
        return Error();
      }
      return malformed("want , or ] after an element");
    case State::kEnd:
      if (isSpace(c)) return Error();
      return malformed("text after the array");
  }
  if (inString_) {
    element_ += c;
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (depth_ == 0) return takeElement();
    }
    return Error();
  }
  if (depth_ == 0) {
    // A bare number or word ends where the array goes on.
    if (c == ',' || c == ']' || isSpace(c)) {
      Error err = takeElement();
      // The byte that ended the element is not part of it, so it is run again, now in kAfter: in
      // [7,8] the first comma completes 7 and then leads to kNext.
      return err ? err : putByte(c);
    }
    element_ += c;
    return Error();
  }
  element_ += c;
  if (c == '"') {
    inString_ = true;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if ((c == '}' || c == ']') && --depth_ == 0) {
    return takeElement();
  }
  return Error();
}

Error BatchBody::takeElement() {
  state_ = State::kAfter;
  if (items_.size() >= kBatchLimit) {
    return Errorf("a batch holds at most %d versions", kBatchLimit);
  }
  Result<vault::json::Value> doc = vault::json::Parse(element_);
  element_.clear();
  // Broken JSON fails the whole batch, while well-formed JSON that is no valid version only marks
  // its own item, and later elements are still read.
  if (!doc.ok()) return malformed(doc.error().message());
  Item item;
  vault::Version v;
  if (Error err = ReadPushedVersion(*doc, v); err) {
    item.invalid = "invalid version: " + err.message();
  } else {
    item.version = std::move(v);
  }
  items_.push_back(std::move(item));
  return Error();
}

}  // namespace server
