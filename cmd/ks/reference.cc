#include "cmd/ks/reference.h"

#include <optional>

#include "internal/base/unicode.h"

namespace ks {
namespace {

using vault::Errorf;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecoded(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out.push_back(part[i]);
      continue;
    }
    // Both digits must lie inside part: in "a%41" the '%' is at 1 and 3 is below the size 4, so it
    // decodes to "aA", while "a%4" is an error.
    const bool whole = i + 2 < part.size();
    const int hi = whole ? hexDigit(part[i + 1]) : -1;
    const int lo = whole ? hexDigit(part[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Errorf("'%%' must be followed by two hexadecimal digits");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the digits, so decoded text is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// An entry's custom field called name: the one of exactly that name, else
// the one field whose name matches it without regard to letter case.
Result<vault::SecretString> customField(const vault::Entry& e,
                                        std::string_view name) {
  const vault::ItemField* folded = nullptr;
  int foldedCount = 0;
  for (const vault::ItemField& f : e.Fields) {
    // An exact match wins even after folded ones were counted. With fields "PIN" and "pin", asking
    // for "pin" succeeds, while "Pin" matches two and is refused.
    if (f.Name == name) return f.Value.Clone();
    if (vault::EqualFold(f.Name, name)) {
      folded = &f;
      ++foldedCount;
    }
  }
  if (foldedCount == 1) return folded->Value.Clone();
  if (foldedCount > 1) {
    return Errorf("%q names %d fields that differ only in letter case",
                  name, foldedCount);
  }
  return Errorf(
      "unknown field %q (want password, user, url, notes, otp or a field of "
      "the entry)",
      name);
}

// The field called name: a built-in one first, then a custom one.
Result<vault::SecretString> namedField(const Io& io, const vault::Entry& e,
                                       std::string_view name) {
  // parseField compares exactly, so "notes" reads the built-in field even if a custom one has that
  // name, while "Notes" goes on to the custom fields.
  Result<EntryField> builtIn = parseField(name);
  if (!builtIn.ok()) return customField(e, name);
  return fieldValue(io, e, *builtIn);
}

}  // namespace

bool IsReference(std::string_view text) {
  return text.starts_with(kReferencePrefix);
}

Result<Reference> ParseReference(std::string_view text) {
  if (!IsReference(text)) return Errorf("not a ks://NAME/FIELD reference");
  const std::string_view rest = text.substr(kReferencePrefix.size());
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return Errorf("no field (want ks://NAME/FIELD)");
  }
  if (slash == 0) return Errorf("no entry name (want ks://NAME/FIELD)");
  if (slash + 1 == rest.size())
    return Errorf("no field (want ks://NAME/FIELD)");
  Result<std::string> name = percentDecoded(rest.substr(0, slash));
  if (!name.ok()) return name.error();
  Result<std::string> field = percentDecoded(rest.substr(slash + 1));
  if (!field.ok()) return field.error();
  return Reference{std::move(*name), std::move(*field)};
}

Result<vault::SecretString> ResolveReference(const Io& io,
                                             const vault::Vault& v,
                                             std::string_view text) {
  Result<Reference> ref = ParseReference(text);
  if (!ref.ok()) return Errorf("reference %q: %w", text, ref.error());
  Result<vault::Entry> found = findEntry(v, ref->Name, false);
  if (!found.ok()) return Errorf("reference %q: %w", text, found.error());
  Result<vault::SecretString> value = namedField(io, *found, ref->Field);
  // Wiped before the error check so that both outcomes pass through it; value holds its own copy
  // by now.
  vault::WipeItem(*found);
  if (!value.ok()) return Errorf("reference %q: %w", text, value.error());
  return value;
}

}  // namespace ks
