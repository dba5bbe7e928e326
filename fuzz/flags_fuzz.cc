// The ks flag parser over arbitrary command lines: the input split at NUL
// bytes into words, parsed by a flag set with each kind of flag. It must
// end in a value or an error, and the words it hands back must be a tail
// of the ones it was given.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"
#include "fuzz/check.h"

using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ks::Args words;
  for (size_t start = 0; start <= in.size();) {
    const size_t nul = in.find('\0', start);
    const size_t end = nul == std::string_view::npos ? in.size() : nul;
    words.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  ks::FlagSet fs("fuzz");
  fs.Text("name", "", "a text");
  fs.Int("gen", 0, "a number");
  fs.Bool("show", false, "a switch");
  fs.List("tag", "a repeatable text");
  std::ostringstream err;
  vault::Result<ks::Args> rest = fs.Parse(words, err);
  if (!rest.ok()) return 0;
  Check(rest->size() <= words.size());
  for (size_t i = 0; i < rest->size(); ++i) {
    Check((*rest)[i] == words[words.size() - rest->size() + i]);
  }
  (void)fs.text("name");
  (void)fs.integer("gen");
  (void)fs.on("show");
  (void)fs.list("tag");
  return 0;
}
