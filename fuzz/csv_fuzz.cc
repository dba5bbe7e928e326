// Feeds arbitrary bytes to the CSV reader and every field it yields to
// hostOrURL: neither may crash, hang or read out of bounds, whatever the
// input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "internal/vault/csv.h"
#include "internal/vault/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  vault::CSVReader reader(in);
  for (;;) {
    vault::Result<std::vector<vault::SecretString>> rec = reader.Read();
    if (!rec.ok()) break;  // kEOF or a parse error: both end the input
    for (const vault::SecretString& cell : *rec) {
      const std::string_view field = cell.Reveal();
      const std::string name = vault::hostOrURL(field);
      // The name is the url's host or the url itself, never longer.
      if (name.size() > field.size() && name != "(unnamed)") __builtin_trap();
    }
  }
  return 0;
}
