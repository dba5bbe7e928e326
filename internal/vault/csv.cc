#include "internal/vault/csv.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "internal/base/secret.h"

namespace vault {

CSVReader::CSVReader(std::istream& in) : in_(in) {}

CSVReader::~CSVReader() { WipeString(line_); }

bool CSVReader::nextLine() {
  if (done_) return false;
  // The previous line may hold passwords; getline would only overwrite the
  // part the next line covers.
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

Result<std::string> CSVReader::quotedField() {
  std::string field;
  for (;;) {
    const size_t q = line_.find('"', pos_);
    if (q == std::string::npos) {
      // The field goes on past this line; its line break is data.
      field.append(line_, pos_);
      const size_t endCol = line_.size() + 1;
      if (!nextLine()) {
        WipeString(field);
        return streamErr_ ? streamErr_ : parseError(endCol, kQuote);
      }
      pos_ = 0;
      continue;
    }
    field.append(line_, pos_, q - pos_);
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
    WipeString(field);
    return parseError(q + 1, kQuote);
  }
}

Result<std::string> CSVReader::plainField() {
  size_t end = line_.find_first_of(",\n", pos_);
  if (end == std::string::npos) end = line_.size();
  // Searched within this field only, so a line of many fields stays linear.
  const size_t q = std::string_view(line_).substr(pos_, end - pos_).find('"');
  if (q != std::string_view::npos) return parseError(pos_ + q + 1, kBareQuote);
  std::string field = line_.substr(pos_, end - pos_);
  lastField_ = end == line_.size() || line_[end] == '\n';
  pos_ = end + 1;
  return field;
}

Result<std::vector<std::string>> CSVReader::Read() {
  do {
    if (!nextLine()) return streamErr_ ? streamErr_ : kEOF;
  } while (line_.empty() || line_ == "\n");  // empty lines are skipped

  startLine_ = lineNo_;
  pos_ = 0;
  lastField_ = false;
  std::vector<std::string> fields;
  while (!lastField_) {
    const bool quoted = pos_ < line_.size() && line_[pos_] == '"';
    if (quoted) ++pos_;
    Result<std::string> field = quoted ? quotedField() : plainField();
    if (!field.ok()) {
      for (std::string& f : fields) WipeString(f);
      return field.error();
    }
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace vault
