#include "internal/audit/pwned_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace vault {
namespace {

constexpr size_t kHashDigits = 40;
// "<40 hex>:<count>\r\n": a count of up to 19 digits fits with room.
constexpr size_t kMaxLine = 128;
// Below this many bytes the search reads the rest at once and scans it.
constexpr int64_t kScanWindow = 16 << 10;

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(c));
  return out;
}

// The line at the start of text (which holds at least the whole line, or
// the end of the file): its key, count and length with its line end.
struct parsed {
  std::string key;
  int64_t count = 0;
  size_t length = 0;
};

std::optional<parsed> parseLine(std::string_view text, bool atEnd) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos && !atEnd) return std::nullopt;
  std::string_view l = text.substr(0, nl);
  parsed out;
  out.length = nl == std::string_view::npos ? text.size() : nl + 1;
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (l.size() < kHashDigits + 2 || l[kHashDigits] != ':' ||
      !isHex(l.substr(0, kHashDigits))) {
    return std::nullopt;
  }
  const std::string_view digits = l.substr(kHashDigits + 1);
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), out.count);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      out.count < 0) {
    return std::nullopt;
  }
  out.key = upper(l.substr(0, kHashDigits));
  return out;
}

}  // namespace

Result<PwnedFile> PwnedFile::Open(const std::string& path) {
  Result<RandomAccessFile> f = RandomAccessFile::Open(path);
  if (!f.ok()) return f.error();
  PwnedFile out;
  out.path_ = path;
  out.file_ = std::move(*f);
  return out;
}

Error PwnedFile::malformed(int64_t at) const {
  return Errorf("%s: byte %d: not a line of SHA-1:count", path_, at);
}

Result<PwnedFile::line> PwnedFile::lineAt(int64_t pos) const {
  std::array<char, kMaxLine> buf;
  Result<size_t> got = file_.ReadAt(pos, buf.data(), buf.size());
  if (!got.ok()) return got.error();
  const bool atEnd = pos + static_cast<int64_t>(*got) >= file_.size();
  std::optional<parsed> p =
      parseLine(std::string_view(buf.data(), *got), atEnd);
  if (!p) return malformed(pos);
  return line{std::move(p->key), p->count,
              pos + static_cast<int64_t>(p->length)};
}

Result<int64_t> PwnedFile::lineStartFrom(int64_t pos) const {
  if (pos == 0) return int64_t{0};
  std::array<char, kMaxLine> buf;
  Result<size_t> got = file_.ReadAt(pos - 1, buf.data(), buf.size());
  if (!got.ok()) return got.error();
  const std::string_view text(buf.data(), *got);
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) return pos + static_cast<int64_t>(nl);
  if (pos - 1 + static_cast<int64_t>(*got) >= file_.size()) {
    return file_.size();
  }
  return malformed(pos);
}

// Every line that starts before lo holds a smaller hash, and every one
// that starts at or after hi a greater one; lo is always a line start.
Result<int64_t> PwnedFile::timesSeen(std::string_view sha1Hex) {
  if (sha1Hex.size() != kHashDigits || !isHex(sha1Hex)) {
    return Errorf("not a SHA-1 in hex: %q", sha1Hex);
  }
  const std::string target = upper(sha1Hex);
  int64_t lo = 0;
  int64_t hi = file_.size();
  while (hi - lo > kScanWindow) {
    const int64_t mid = lo + (hi - lo) / 2;
    Result<int64_t> start = lineStartFrom(mid);
    if (!start.ok()) return start.error();
    if (*start >= hi) {
      hi = mid;
      continue;
    }
    Result<line> l = lineAt(*start);
    if (!l.ok()) return l.error();
    if (l->key == target) return l->count;
    if (l->key < target) {
      lo = l->next;
    } else {
      hi = *start;
    }
  }
  if (lo >= hi) return int64_t{0};
  // The lines that start in [lo, hi), the last of which may run past hi.
  std::string window(static_cast<size_t>(hi - lo) + kMaxLine, '\0');
  Result<size_t> got = file_.ReadAt(lo, window.data(), window.size());
  if (!got.ok()) return got.error();
  window.resize(*got);
  size_t at = 0;
  while (lo + static_cast<int64_t>(at) < hi) {
    const bool atEnd = lo + static_cast<int64_t>(window.size()) >= file_.size();
    std::optional<parsed> p =
        parseLine(std::string_view(window).substr(at), atEnd);
    if (!p) return malformed(lo + static_cast<int64_t>(at));
    if (p->key == target) return p->count;
    if (p->key > target) break;
    at += p->length;
  }
  return int64_t{0};
}

}  // namespace vault
