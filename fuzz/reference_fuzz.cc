// The readers of what ks run and ks inject take from outside over arbitrary
// bytes: references, templates and environment files, and the mask over
// arbitrary output. Each must end in a value or an error; what they hand
// back must hold together: a template's pieces lie in order inside it and
// every byte between them is part of a "{{ reference }}", an assignment's
// name is a variable name, and a mask gives the same output however the
// stream is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/env_file.h"
#include "cmd/ks/output_mask.h"
#include "cmd/ks/reference.h"
#include "cmd/ks/secret_template.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void templates(std::string_view in) {
  vault::Result<std::vector<ks::TemplatePiece>> pieces = ks::ParseTemplate(in);
  if (!pieces.ok()) return;
  size_t at = 0;
  for (const ks::TemplatePiece& p : *pieces) {
    const size_t start = static_cast<size_t>(p.text.data() - in.data());
    check(start >= at && start + p.text.size() <= in.size());
    if (p.reference) {
      check(ks::IsReference(p.text));
      check(in.substr(at, start - at).find("{{") != std::string_view::npos);
      at = in.find("}}", start + p.text.size());
      check(at != std::string_view::npos);
      at += 2;
    } else {
      check(start == at);
      at = start + p.text.size();
    }
    (void)ks::ParseReference(p.text);
  }
  check(at == in.size());
}

void envFiles(std::string_view in) {
  vault::Result<std::vector<ks::EnvAssignment>> lines = ks::ParseEnvFile(in);
  if (!lines.ok()) return;
  int64_t last = 0;
  for (const ks::EnvAssignment& a : *lines) {
    check(ks::IsVariableName(a.Name) && a.Line > last);
    last = a.Line;
  }
}

// The first line holds the values, split at NUL bytes; the rest is the
// stream, cut at its middle and at a third.
void masks(std::string_view in) {
  const size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return;
  std::vector<vault::SecretString> values;
  for (std::string_view v = in.substr(0, lf); !v.empty();) {
    const size_t nul = v.find('\0');
    values.emplace_back(v.substr(0, nul));
    v = nul == std::string_view::npos ? std::string_view() : v.substr(nul + 1);
  }
  const std::string_view stream = in.substr(lf + 1);
  ks::OutputMask whole(values);
  const std::string once = whole.Filter(stream) + whole.Finish();
  ks::OutputMask cut(values);
  const size_t a = stream.size() / 3, b = stream.size() / 2;
  std::string pieces = cut.Filter(stream.substr(0, a));
  pieces += cut.Filter(stream.substr(a, b - a));
  pieces += cut.Filter(stream.substr(b));
  pieces += cut.Finish();
  check(once == pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      vault::Result<ks::Reference> r = ks::ParseReference(in);
      if (r.ok()) check(!r->Name.empty() && !r->Field.empty());
      break;
    }
    case 1:
      templates(in);
      break;
    case 2:
      envFiles(in);
      break;
    default:
      masks(in);
  }
  return 0;
}
