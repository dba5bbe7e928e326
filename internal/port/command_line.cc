#include "internal/port/command_line.h"

#include <algorithm>
#include <numeric>

#include "internal/base/unicode.h"

namespace vault {
namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() ||
         arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The UTF-16 units of s, appended to out (which has room reserved: a
// UTF-8 text never has more units than bytes).
void appendUtf16(std::vector<char16_t>& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += static_cast<size_t>(d.width);
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
      continue;
    }
    const char32_t v = d.rune - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// A name for ordering: its units upper-cased one by one, as Windows
// compares names.
std::u16string upperName(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    const DecodedRune d = DecodeRune(name, i);
    i += static_cast<size_t>(d.width);
    const char32_t up = ToUpper(d.rune);
    out.push_back(static_cast<char16_t>(up < 0x10000 ? up : d.rune));
  }
  return out;
}

// The name of an entry: up to its first '=' after the first character, so
// that "=C:=C:\dir" is named "=C:".
std::string_view nameOf(std::string_view entry) {
  const size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stand for themselves unless a quote follows them.
    const size_t n = c == '"' ? backslashes * 2 + 1 : backslashes;
    out.append(n, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  // Before the closing quote, every one of them is doubled.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line.push_back(' ');
      line += QuoteWindowsArgument(argv[i]);
    } else if (argv[0].empty() ||
               argv[0].find_first_of(" \t") != std::string::npos) {
      line += "\"" + argv[0] + "\"";
    } else {
      line += argv[0];
    }
  }
  return line;
}

SecretBytes WindowsEnvironmentBlock(std::span<const SecretBytes> entries) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<std::u16string> names;
  names.reserve(entries.size());
  for (const SecretBytes& e : entries) {
    names.push_back(upperName(nameOf(e.Reveal())));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });
  // Of each run of equal names, the last one given.
  std::vector<size_t> kept;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && names[order[i]] == names[order[i + 1]]) {
      continue;
    }
    kept.push_back(order[i]);
  }
  size_t bytes = 0;
  for (size_t i : kept) bytes += entries[i].size();
  std::vector<char16_t> units;
  units.reserve(bytes + kept.size() + 2);
  for (size_t i : kept) {
    appendUtf16(units, entries[i].Reveal());
    units.push_back(0);
  }
  // An empty block still ends in two units.
  if (kept.empty()) units.push_back(0);
  units.push_back(0);
  SecretBytes block(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    block.data()[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
    block.data()[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
  }
  Wipe(units.data(), units.size() * sizeof(char16_t));
  return block;
}

}  // namespace vault
