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
// Below this many bytes the search reads the rest at once and scans it:
// about a page, which costs one read however cold the file is.
constexpr int64_t kScanWindow = 4 << 10;

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

char upperHex(char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; }

// The order of the list: by the hash's digits, letters in either case.
int compareKey(std::string_view key, std::string_view target) {
  for (size_t i = 0; i < kHashDigits; ++i) {
    const char a = upperHex(key[i]);
    if (a != target[i]) return a < target[i] ? -1 : 1;
  }
  return 0;
}

// The line at the start of text, which holds the whole line or reaches the
// end of the file: its key (a view into text), count and length with its
// line end; nothing when it is not a line of the list.
struct parsed {
  std::string_view key;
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
  out.key = l.substr(0, kHashDigits);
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

// One read from just before pos: the line end there, then the line after.
Result<PwnedFile::probe> PwnedFile::probeAt(int64_t pos,
                                            std::string_view target) const {
  std::array<char, 2 * kMaxLine> buf;
  const int64_t from = pos - 1;
  Result<size_t> got = file_.ReadAt(from, buf.data(), buf.size());
  if (!got.ok()) return got.error();
  const std::string_view text(buf.data(), *got);
  const bool atEnd = from + static_cast<int64_t>(*got) >= file_.size();
  const size_t nl = text.find('\n');
  probe out;
  if (nl == std::string_view::npos) {
    if (!atEnd) return malformed(pos);
    out.start = file_.size();
    return out;
  }
  out.start = from + static_cast<int64_t>(nl) + 1;
  if (out.start >= file_.size()) return out;
  std::optional<parsed> p = parseLine(text.substr(nl + 1), atEnd);
  if (!p) return malformed(out.start);
  out.order = compareKey(p->key, target);
  out.count = p->count;
  out.next = out.start + static_cast<int64_t>(p->length);
  return out;
}

// Every line that starts before lo holds a smaller hash, and every one
// that starts at or after hi a greater one; lo is always a line start.
Result<int64_t> PwnedFile::timesSeen(std::string_view sha1Hex) {
  if (sha1Hex.size() != kHashDigits || !isHex(sha1Hex)) {
    return Errorf("not a SHA-1 in hex: %q", sha1Hex);
  }
  std::string target(sha1Hex);
  for (char& c : target) c = upperHex(c);
  int64_t lo = 0;
  int64_t hi = file_.size();
  while (hi - lo > kScanWindow) {
    const int64_t mid = lo + (hi - lo) / 2;
    Result<probe> p = probeAt(mid, target);
    if (!p.ok()) return p.error();
    if (p->start >= hi) {
      hi = mid;
    } else if (p->order == 0) {
      return p->count;
    } else if (p->order < 0) {
      lo = p->next;
    } else {
      hi = p->start;
    }
  }
  if (lo >= hi) return int64_t{0};
  // The lines that start in [lo, hi), the last of which may run past hi.
  std::array<char, kScanWindow + kMaxLine> window;
  const size_t want = static_cast<size_t>(hi - lo) + kMaxLine;
  Result<size_t> got = file_.ReadAt(lo, window.data(), want);
  if (!got.ok()) return got.error();
  const std::string_view text(window.data(), *got);
  const bool atEnd = lo + static_cast<int64_t>(*got) >= file_.size();
  for (size_t at = 0; lo + static_cast<int64_t>(at) < hi;) {
    std::optional<parsed> p = parseLine(text.substr(at), atEnd);
    if (!p) return malformed(lo + static_cast<int64_t>(at));
    const int order = compareKey(p->key, target);
    if (order == 0) return p->count;
    if (order > 0) break;
    at += p->length;
  }
  return int64_t{0};
}

}  // namespace vault
