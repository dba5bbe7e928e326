// A strict RFC 4180 reader for password exports: one record per call, read
// straight from a stream so that a large export is never held whole.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// The end of the input; Read returns it (unwrapped) once no record is left.
inline const Error kEOF = Error::Sentinel("EOF");

// The two kinds of malformed input. Read wraps them in a message naming the
// place, so callers test with Is().
inline const Error kBareQuote = Error::Sentinel("bare \" in non-quoted field");
inline const Error kQuote =
    Error::Sentinel("extraneous or missing \" in quoted-field");

// Syntax: fields are separated by commas; a field that begins with a double
// quote runs to the matching closing quote, may hold commas and line breaks,
// and "" inside it stands for one quote. Lines end in LF or CR LF (a CR LF
// inside a quoted field is read as LF; a lone CR is data, except as the very
// last byte of the input, where it is the rest of a cut CR LF). Empty lines
// are skipped; leading spaces belong to the field; records may have any
// number of fields. Every field may be a password, so each is a
// SecretString.
class CSVReader {
 public:
  // Reads from in, which must outlive the reader; the caller owns it.
  explicit CSVReader(std::istream& in);
  ~CSVReader();
  CSVReader(const CSVReader&) = delete;
  CSVReader& operator=(const CSVReader&) = delete;

  // The next record, at least one field long. Errors:
  //   kEOF at the end of the input;
  //   "parse error on line L, column C: <kBareQuote or kQuote>", prefixed by
  //   "record on line S; " when the record began on an earlier line S.
  //   Lines count from 1 and C is the 1-based byte index in line L: of the
  //   offending quote, or of the end of the input for an unterminated field;
  //   an error of the stream itself.
  // After an error the reader's position is unspecified; stop reading.
  Result<std::vector<SecretString>> Read();

 private:
  // Loads the next physical line into line_, its line end normalised to one
  // LF (absent on a last line without one). False at the end of the input.
  bool nextLine();
  // The field that begins at pos_ (after its opening quote for a quoted
  // one); sets lastField_ when it ends its record.
  Result<SecretString> quotedField();
  Result<SecretString> plainField();
  Error parseError(size_t col, const Error& kind) const;

  std::istream& in_;
  std::string line_;  // what std::getline reads: wiped by hand
  int64_t lineNo_ = 0;
  int64_t startLine_ = 0;  // where the current record began
  size_t pos_ = 0;         // index in line_ of the next unread byte
  bool lastField_ = false;
  bool done_ = false;
  Error streamErr_;
};

}  // namespace vault
