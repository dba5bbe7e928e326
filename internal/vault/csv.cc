#include "internal/vault/csv.h"

#include <cerrno>
#include <string_view>
#include <utility>

namespace vault {

namespace {

// std::getline keeps the string's buffer from line to line; a line longer
// than every earlier one still grows it, leaving a copy unwiped, but no
// line of an export of passwords gets near this.
constexpr size_t kLineReserve = 4096;

}  // namespace

CSVReader::CSVReader(std::istream& in) : in_(in) {
  line_.reserve(kLineReserve);
}

// std::getline reads only into a std::string, so the line is wiped by hand:
// here and before each next line, which getline would overwrite only as far
// as that one reaches.
CSVReader::~CSVReader() { WipeString(line_); }

bool CSVReader::nextLine() {
  if (done_) return false;
  WipeString(line_);
  errno = 0;
  std::getline(in_, line_);
  if (in_.bad() || (in_.fail() && !in_.eof())) {
    done_ = true;
    // A file stream leaves the system's reason (say, reading a directory)
    // in errno.
    streamErr_ = errno != 0 ? Errorf("read error: %s", ErrnoText(errno))
                            : Errorf("read error");
    return false;
  }
  if (in_.eof()) {
    done_ = true;
    if (line_.empty()) return false;
    // A CR as the last byte of the input is the first half of a line end
    // whose LF was cut off, not data.
    if (line_.back() == '\r') line_.pop_back();
  } else {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    line_ += '\n';
  }
  ++lineNo_;
  return true;
}

Error CSVReader::parseError(size_t col, const Error& kind) const {
  const int64_t column = static_cast<int64_t>(col);
  if (startLine_ != lineNo_) {
    return Errorf("record on line %d; parse error on line %d, column %d: %w",
                  startLine_, lineNo_, column, kind);
  }
  return Errorf("parse error on line %d, column %d: %w", lineNo_, column, kind);
}

Result<SecretString> CSVReader::quotedField() {
  SecretString field;
  for (;;) {
    const std::string_view line = line_;
    const size_t q = line.find('"', pos_);
    if (q == std::string_view::npos) {
      // The field goes on past this line; its line break is data.
      field.append(line.substr(pos_));
      const size_t endCol = line.size() + 1;
      if (!nextLine()) {
        return streamErr_ ? streamErr_ : parseError(endCol, kQuote);
      }
      pos_ = 0;
      continue;
    }
    field.append(line.substr(pos_, q - pos_));
    pos_ = q + 1;
    if (pos_ < line_.size() && line_[pos_] == '"') {
      field += '"';
      ++pos_;
      continue;
    }
    if (pos_ < line_.size() && line_[pos_] == ',') {
      ++pos_;
      return field;
    }
    if (pos_ == line_.size() || line_[pos_] == '\n') {
      lastField_ = true;
      return field;
    }
    return parseError(q + 1, kQuote);
  }
}

Result<SecretString> CSVReader::plainField() {
  size_t end = line_.find_first_of(",\n", pos_);
  if (end == std::string::npos) end = line_.size();
  // Searched within this field only, so a line of many fields stays linear.
  const size_t q = std::string_view(line_).substr(pos_, end - pos_).find('"');
  if (q != std::string_view::npos) return parseError(pos_ + q + 1, kBareQuote);
  SecretString field(std::string_view(line_).substr(pos_, end - pos_));
  lastField_ = end == line_.size() || line_[end] == '\n';
  pos_ = end + 1;
  return field;
}

Result<std::vector<SecretString>> CSVReader::Read() {
  do {
    if (!nextLine()) return streamErr_ ? streamErr_ : kEOF;
  } while (line_.empty() || line_ == "\n");  // empty lines are skipped

  startLine_ = lineNo_;
  pos_ = 0;
  lastField_ = false;
  std::vector<SecretString> fields;
  while (!lastField_) {
    const bool quoted = pos_ < line_.size() && line_[pos_] == '"';
    if (quoted) ++pos_;
    Result<SecretString> field = quoted ? quotedField() : plainField();
    if (!field.ok()) return field.error();
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace vault
