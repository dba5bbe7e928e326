#include "internal/vault/vault_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/lazy_blob.h"
#include "internal/base/secret.h"
#include "internal/base/side_task.h"
#include "internal/base/timestamp.h"
#include "internal/base/unicode.h"
#include "internal/port/memory.h"

namespace vault {
namespace {

// The bytes the writer puts out as they are inside a string. Everything
// else is escaped by the writer, or needs the reader's UTF-8 repair, and
// takes the general path.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<uint8_t>(c)] = false;
  return t;
}();

bool sameTime(const Time& a, const Time& b) {
  return a.Equal(b) && a.OffsetSeconds() == b.OffsetSeconds();
}

// A cursor over the text that accepts only the writer's exact output.
class Scanner {
 public:
  explicit Scanner(std::string_view text, size_t from = 0)
      : t_(text), i_(from) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ == t_.size(); }

  bool lit(std::string_view s) {
    if (t_.size() - i_ < s.size() || std::memcmp(t_.data() + i_, s.data(), s.size()) != 0) {
      return false;
    }
    i_ += s.size();
    return true;
  }

  // A string the writer wrote without escapes; its contents in out.
  bool str(std::string_view& out) {
    if (!lit("\"")) return false;
    const size_t start = i_;
    while (i_ < t_.size()) {
      const auto b = static_cast<unsigned char>(t_[i_]);
      if (b < 0x80) {
        if (b == '"') break;
        if (!kPlainAscii[b]) return false;
        ++i_;
        continue;
      }
      const DecodedRune d = DecodeRune(t_, i_);
      if ((d.rune == kReplacementChar && d.width == 1) || d.rune == 0x2028 ||
          d.rune == 0x2029) {
        return false;
      }
      i_ += static_cast<size_t>(d.width);
    }
    if (i_ == t_.size()) return false;
    out = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // A quoted canonical Base64 text. Its end is found by the same pass that
  // checks its characters, so that a blob is gone over once; the last
  // quantum is decoded to check its padding and unused bits.
  bool base64Text(std::string_view& out) {
    if (!lit("\"")) return false;
    const size_t start = i_;
    const size_t run = Base64AlphabetRun(t_.data() + start, t_.size() - start);
    size_t end = start + run;
    for (int pad = 0; pad < 2 && end < t_.size() && t_[end] == '='; ++pad) {
      ++end;
    }
    const size_t pad = end - start - run;
    if (end == t_.size() || t_[end] != '"' || (end - start) % 4 != 0) {
      return false;
    }
    // Padding leaves bits of the last character unused; the writer makes
    // them zero, so no other text encodes the same bytes. (A quantum of
    // one character and padding cannot be: the length is a multiple of 4.)
    if (pad > 0 && !lastBitsZero(t_[end - pad - 1], pad)) return false;
    out = t_.substr(start, end - start);
    i_ = end + 1;
    return true;
  }

  // Whether the bits that pad characters of padding leave unused in c are
  // zero: four with two, two with one.
  static bool lastBitsZero(char c, size_t pad) {
    const uint8_t v = kBase64Sextets[static_cast<uint8_t>(c)];
    return (v & (pad == 2 ? 15 : 3)) == 0;
  }

  bool bytes(std::optional<std::string>& out) {
    if (lit("null")) {
      out.reset();
      return true;
    }
    std::string_view text;
    if (!base64Text(text)) return false;
    return DecodeCanonicalBase64(text, out.emplace());
  }

  // An integer as std::to_chars writes it: no plus, no leading zeros, no
  // "-0", within the type's range.
  template <typename T>
  bool integer(T& out) {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    if (t_[digits] == '0' && (i_ - digits > 1 || digits != start)) return false;
    const auto [ptr, ec] = std::from_chars(t_.data() + start, t_.data() + i_, out);
    return ec == std::errc() && ptr == t_.data() + i_;
  }

  // A time as Time::Format writes it: upper-case T and Z, a fraction of at
  // most nine digits without trailing zeros, Z for a zero offset. Without
  // out, only checked: a time in UTC then takes no parsing.
  bool time(Time* out) {
    if (!lit("\"")) return false;
    const size_t start = i_;
    if (std::optional<bool> quick = utcTime(start, out)) return *quick;
    while (i_ < t_.size() && t_[i_] != '"') ++i_;
    if (i_ == t_.size()) return false;
    const std::string_view s = t_.substr(start, i_ - start);
    ++i_;
    if (s.size() < 20 || s[10] != 'T') return false;
    size_t k = 19;
    if (s[k] == '.') {
      const size_t first = ++k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      if (k == first || k - first > 9 || s[k - 1] == '0') return false;
    }
    if (k == s.size()) return false;
    if (s[k] == 'Z') {
      if (k + 1 != s.size()) return false;
    } else if (s[k] == '+' || s[k] == '-') {
      if (s.substr(k + 1) == "00:00") return false;
    } else {
      return false;
    }
    if (out == nullptr && s[k] == 'Z') return utcFieldsHold(s);
    Result<Time> t = Time::Parse(s);
    if (!t.ok()) return false;
    if (out != nullptr) *out = *t;
    return true;
  }
  bool time(Time& out) { return time(&out); }

  // A UTC time as the writer puts it, checked where it stands without
  // searching for its end: what time() would say of it, or nothing when it
  // has another shape and time() must look.
  std::optional<bool> utcTime(size_t start, Time* out) {
    const size_t left = t_.size() - start;
    if (left < 21) return std::nullopt;
    const char* p = t_.data() + start;
    if (p[10] != 'T') return std::nullopt;
    size_t k = 19;
    if (p[19] == '.') {
      k = 20;
      while (k < left && k < 30 && p[k] >= '0' && p[k] <= '9') ++k;
      if (k == 20 || k == 30 || p[k - 1] == '0') return std::nullopt;
    }
    if (k + 1 >= left || p[k] != 'Z' || p[k + 1] != '"') return std::nullopt;
    i_ = start + k + 2;
    const std::string_view s(p, k + 1);
    if (!utcFieldsHold(s)) return false;
    if (out != nullptr) *out = utcValue(s);
    return true;
  }

  // The instant of s, a UTC time whose fields utcFieldsHold, as
  // Time::Parse gives it.
  static Time utcValue(std::string_view s) {
    auto num = [&s](size_t at, size_t width) {
      int64_t v = 0;
      for (size_t i = at; i < at + width; ++i) v = v * 10 + (s[i] - '0');
      return v;
    };
    // Days from 1970-01-01 (Howard Hinnant's days_from_civil).
    int64_t y = num(0, 4);
    const int64_t m = num(5, 2), d = num(8, 2);
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t days =
        era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    int64_t nanos = 0;
    size_t digits = 0;
    for (size_t i = 20; i + 1 < s.size(); ++i, ++digits) {
      nanos = nanos * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
    return Time::FromUnix(
        days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2),
        static_cast<int32_t>(nanos));
  }

  // Whether the date and time of day of s, the shape of a UTC time already
  // checked around them, are what Time::Parse takes.
  static bool utcFieldsHold(std::string_view s) {
    // Eight bytes at a time: "YYYY-MM-", "DDTHH:MM" and "HH:MM:SS", each
    // with its separators compared and put as '0' for the digit test.
    auto word = [&s](size_t at) {
      uint64_t w;
      std::memcpy(&w, s.data() + at, 8);
      return w;
    };
    auto holds = [](uint64_t w, uint64_t sepMask, uint64_t seps) {
      constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
      constexpr uint64_t kZeros = 0x3030303030303030ull;
      if ((w & sepMask) != seps) return false;
      w = (w & ~sepMask) | (kZeros & sepMask);
      // 0x30 to 0x39 in every byte: the high half 3, and still 3 after 6
      // more (which no byte that passed the first test carries out of).
      return (w & kHigh) == kZeros &&
             ((w + 0x0606060606060606ull) & kHigh) == kZeros;
    };
    static_assert(std::endian::native == std::endian::little);
    if (!holds(word(0), 0xFF0000FF00000000ull, 0x2D00002D00000000ull) ||
        !holds(word(8), 0x0000FF0000FF0000ull, 0x00003A0000540000ull) ||
        !holds(word(11), 0x0000FF0000FF0000ull, 0x00003A00003A0000ull)) {
      return false;
    }
    auto two = [&s](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
    const int f[6] = {
        two(0) * 100 + two(2), two(5), two(8), two(11), two(14), two(17)};
    const int year = f[0], month = f[1], day = f[2];
    if (month < 1 || month > 12 || day < 1 || f[3] > 23 || f[4] > 59 ||
        f[5] > 59) {
      return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return day <= (month == 2 && leap ? 29 : kDays[month - 1]);
  }

  // One version object at the list's depth, read without decoding its blob.
  struct versionText {
    std::string_view entryId;
    int64_t n = 0;
    std::string_view blob;
    Time createdAt;
    Time serverTime;
  };
  // With times false, the times are only checked (and left zero).
  bool version(versionText& v, bool times = true) {
    return lit("{\n   \"entryId\": ") && str(v.entryId) &&
           lit(",\n   \"n\": ") && integer(v.n) && lit(",\n   \"blob\": ") &&
           base64Text(v.blob) && lit(",\n   \"createdAt\": ") &&
           time(times ? &v.createdAt : nullptr) &&
           lit(",\n   \"serverTime\": ") &&
           time(times ? &v.serverTime : nullptr) && lit("\n  }");
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

bool scanHeader(Scanner& s, Header& h) {
  std::string_view email;
  if (!(s.lit("{\n  \"email\": ") && s.str(email) &&
        s.lit(",\n  \"kdf\": {\n   \"salt\": ") && s.bytes(h.KDF.Salt) &&
        s.lit(",\n   \"time\": ") && s.integer(h.KDF.Time) &&
        s.lit(",\n   \"memKiB\": ") && s.integer(h.KDF.MemKiB) &&
        s.lit(",\n   \"threads\": ") && s.integer(h.KDF.Threads) &&
        s.lit("\n  },\n  \"wrappedKey\": ") && s.bytes(h.WrappedKey) &&
        s.lit("\n }"))) {
    return false;
  }
  h.Email = std::string(email);
  return true;
}

}  // namespace

namespace {

// The members before the list, and the list's opening: shared by both
// quick readings. Leaves s at the first version ("\n  {"), or at the end
// for a null or empty list, with hasList set.
bool scanPreamble(Scanner& s, Header& header, std::string& server, Time& cursor,
                  bool& hasList, bool& empty) {
  if (!(s.lit("{\n \"header\": ") && scanHeader(s, header) && s.lit(",\n "))) {
    return false;
  }
  if (s.lit("\"server\": ")) {
    std::string_view text;
    // The writer leaves an empty server out.
    if (!s.str(text) || text.empty() || !s.lit(",\n ")) return false;
    server = std::string(text);
  }
  if (!(s.lit("\"cursor\": ") && s.time(cursor) &&
        s.lit(",\n \"versions\": "))) {
    return false;
  }
  hasList = !s.lit("null");
  empty = !hasList || s.lit("[]");
  if (empty) return s.lit("\n}") && s.atEnd();
  return s.lit("[");
}

}  // namespace

bool ScanVaultFile(std::string_view text, file& out,
                   std::vector<VersionSpan>* spans,
                   const std::shared_ptr<const void>& owner) {
  out = file{};
  if (spans) spans->clear();
  Scanner s(text);
  bool hasList = false, empty = false;
  if (!scanPreamble(s, out.Header, out.Server, out.Cursor, hasList, empty)) {
    return false;
  }
  if (hasList) out.Versions.emplace();
  if (empty) return true;
  std::vector<Version>& list = *out.Versions;
  Scanner::versionText v;
  do {
    if (!s.lit("\n  ")) return false;
    const size_t start = s.pos();
    if (!s.version(v)) return false;
    Version& ver = list.emplace_back();
    ver.EntryID = std::string(v.entryId);
    ver.N = v.n;
    if (owner != nullptr) {
      // base64Text has checked the text.
      ver.Blob = LazyBlob::View(owner, v.blob);
    } else if (!DecodeCanonicalBase64(v.blob, ver.Blob.emplace())) {
      return false;
    }
    ver.CreatedAt = v.createdAt;
    ver.ServerTime = v.serverTime;
    if (spans) spans->push_back({start, s.pos() - start});
    if (list.size() == 1) {
      // The versions of one file are alike in size: sized from the first,
      // with room to spare, the list does not grow (moving all it holds
      // and touching fresh memory twice) on a large file. A pass counting
      // them first would cost more than it saves.
      const size_t each = std::max<size_t>(1, (s.pos() - start) * 3 / 4);
      list.reserve((text.size() - start) / each + 1);
      AdviseLargePages(list.data(), list.capacity() * sizeof(Version));
      if (spans) {
        spans->reserve(list.capacity());
        AdviseLargePages(spans->data(),
                         spans->capacity() * sizeof(VersionSpan));
      }
    }
  } while (s.lit(","));
  return s.lit("\n ]\n}") && s.atEnd();
}

std::optional<Header> ScanVaultHeader(std::string_view text) {
  Scanner s(text);
  Header h;
  if (!(s.lit("{\n \"header\": ") && scanHeader(s, h))) return std::nullopt;
  return h;
}

namespace {

// The versions from s on, each after a line break ("\n  {"), to the list's
// end and the file's.
// The versions from s on, each after a line break ("\n  {"): up to stop,
// where a comma must follow the last of them, or, when stop is npos, to
// the list's end and the file's.
bool scanRows(Scanner& s, std::string_view text, std::vector<VersionRow>& rows,
              size_t stop = std::string_view::npos) {
  Scanner::versionText v;
  const size_t end = stop == std::string_view::npos ? text.size() : stop;
  do {
    if (!s.lit("\n  ")) return false;
    const size_t start = s.pos();
    if (!s.version(v, false)) return false;
    const size_t length = s.pos() - start;
    const size_t blobAt = v.blob.data() - (text.data() + start);
    // Rows keep 32-bit places and 16-bit offsets: a file of 4 GiB or an id
    // that long is none this writer made, and the general reading takes it.
    if (s.pos() > UINT32_MAX || blobAt > UINT16_MAX) return false;
    VersionRow& row = rows.emplace_back();
    row.key = EntryKey::Of(v.entryId);
    row.n = v.n;
    row.at = static_cast<uint32_t>(start);
    row.length = static_cast<uint32_t>(length);
    row.blobSize = static_cast<uint32_t>(v.blob.size());
    row.idSize = static_cast<uint16_t>(v.entryId.size());
    row.blobAt = static_cast<uint16_t>(blobAt);
    if (rows.size() == 1) {
      // Sized from the first version, as ScanVaultFile sizes its list.
      const size_t each = std::max<size_t>(1, length * 3 / 4);
      rows.reserve((end - start) / each + 1);
    }
  } while (s.pos() < end && s.lit(","));
  if (stop != std::string_view::npos) {
    return s.pos() == stop && stop < text.size() && text[stop] == ',';
  }
  return s.lit("\n ]\n}") && s.atEnd();
}

// Where versions are read in pieces, one thread each: pieces smaller than
// this are not worth a thread.
constexpr size_t kPieceBytes = size_t{4} << 20;
constexpr size_t kMaxPieces = 4;

// The versions of text from s on, read in pieces of at least pieceBytes on
// threads of their own. A piece starts where ",\n  {" does, which in a
// file the writer wrote is only between two versions (its texts hold no
// line break); each piece must end just before the next one's comma, so
// the pieces together read exactly as one pass would.
bool scanRowsInPieces(Scanner& s, std::string_view text,
                      std::vector<VersionRow>& rows, size_t pieceBytes) {
  constexpr std::string_view kBetween = ",\n  {\n   \"entryId\": ";
  const size_t first = s.pos();
  const size_t pieces =
      std::min(kMaxPieces, (text.size() - first) / pieceBytes);
  if (pieces < 2) return scanRows(s, text, rows);
  std::vector<size_t> starts = {first};
  for (size_t k = 1; k < pieces; ++k) {
    const size_t at =
        text.find(kBetween, first + k * (text.size() - first) / pieces);
    if (at == std::string_view::npos) break;
    if (at + 1 > starts.back()) starts.push_back(at + 1);
  }
  std::vector<std::vector<VersionRow>> parts(starts.size());
  std::vector<char> ok(starts.size(), 0);
  auto piece = [&](size_t k) {
    Scanner p(text, starts[k]);
    const size_t stop =
        k + 1 < starts.size() ? starts[k + 1] - 1 : std::string_view::npos;
    ok[k] = scanRows(p, text, parts[k], stop);
  };
  {
    std::vector<std::unique_ptr<SideTask>> others;
    for (size_t k = 1; k < starts.size(); ++k) {
      others.push_back(std::make_unique<SideTask>([&piece, k] { piece(k); }));
    }
    piece(0);
  }
  size_t count = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!ok[k]) return false;
    count += parts[k].size();
  }
  rows.reserve(count);
  for (const std::vector<VersionRow>& part : parts) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return true;
}

}  // namespace

bool ScanVaultRows(std::string_view text, ScannedVaultFile& out,
                   size_t pieceBytes) {
  out = ScannedVaultFile{};
  Scanner s(text);
  bool empty = false;
  if (!scanPreamble(s, out.header, out.server, out.cursor, out.hasList,
                    empty)) {
    return false;
  }
  return empty || scanRowsInPieces(s, text, out.rows,
                                   pieceBytes == 0 ? kPieceBytes : pieceBytes);
}

bool ScanVaultRowsFrom(std::string_view text, size_t from,
                       std::vector<VersionRow>& rows) {
  Scanner s(text, from);
  return scanRows(s, text, rows);
}

Version RowVersion(std::string_view text, const VersionRow& row,
                   const std::shared_ptr<const void>& owner) {
  Scanner s(text.substr(row.at, row.length));
  Scanner::versionText v;
  Version out;
  // The row was made from this very text, so it reads again.
  if (!s.version(v)) return out;
  out.EntryID = std::string(v.entryId);
  out.N = v.n;
  out.Blob = LazyBlob::View(owner, v.blob);
  out.CreatedAt = v.createdAt;
  out.ServerTime = v.serverTime;
  return out;
}

Time RowCreatedAt(std::string_view text, const VersionRow& row) {
  // The time follows the blob's closing quote.
  const size_t from = row.blobAt + row.blobSize + 1;
  Scanner s(text.substr(row.at + from, row.length - from));
  Time t;
  // The row was made from this very text, so it reads again.
  if (!(s.lit(",\n   \"createdAt\": ") && s.time(t))) return Time();
  return t;
}

BlobNonceText Base64Nonce(std::string_view b64) {
  // A nonce is the first 24 bytes, the first 32 characters; a shorter blob
  // is all of itself.
  if (b64.size() <= 32) {
    std::string all;
    DecodeCanonicalBase64(b64, all);
    return BlobNonceText(all);
  }
  char out[24];
  for (size_t i = 0, o = 0; i < 32; i += 4, o += 3) {
    const uint32_t q = kBase64Sextets[static_cast<uint8_t>(b64[i])] << 18 |
                       kBase64Sextets[static_cast<uint8_t>(b64[i + 1])] << 12 |
                       kBase64Sextets[static_cast<uint8_t>(b64[i + 2])] << 6 |
                       kBase64Sextets[static_cast<uint8_t>(b64[i + 3])];
    out[o] = static_cast<char>(q >> 16);
    out[o + 1] = static_cast<char>(q >> 8);
    out[o + 2] = static_cast<char>(q);
  }
  return BlobNonceText(std::string_view(out, sizeof out));
}

Error ReadVaultText(std::string_view text, file& out,
                    std::vector<VersionSpan>* spans,
                    const std::shared_ptr<const void>& owner) {
  if (ScanVaultFile(text, out, spans, owner)) return Error();
  if (spans) spans->clear();
  return ReadVaultFile(text, out);
}

bool SpanHolds(std::string_view text, const VersionSpan& span,
               const Version& v) {
  if (!v.Blob.has_value() || span.offset > text.size() ||
      span.length > text.size() - span.offset) {
    return false;
  }
  Scanner s(text.substr(span.offset, span.length));
  Scanner::versionText t;
  return s.version(t) && s.atEnd() && t.entryId == v.EntryID && t.n == v.N &&
         sameTime(t.createdAt, v.CreatedAt) &&
         sameTime(t.serverTime, v.ServerTime) && v.Blob.encodesAs(t.blob);
}

std::optional<std::string_view> BlobTextAt(std::string_view text,
                                           const VersionSpan& span) {
  // The writer escapes line breaks and quotes inside the entry id, so the
  // first line that starts with this key is the blob's.
  constexpr std::string_view key = "\n   \"blob\": \"";
  const std::string_view v = text.substr(span.offset, span.length);
  const size_t at = v.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  const size_t end = v.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return v.substr(start, end - start);
}

}  // namespace vault
