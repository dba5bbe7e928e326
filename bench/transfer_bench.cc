// Moving data in and out: importing a 5,000-entry Bitwarden JSON export and
// a 5,000-entry KeePass XML export (each entry with one earlier version)
// into an empty vault, and exporting 5,000 entries in each format. Key
// derivation is cheap and outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/cheap_vault.h"
#include "bench/temp_dir.h"
#include "internal/vault/export.h"
#include "internal/vault/import.h"
#include "internal/vault/vault.h"

namespace {

// The benchmark names spell this number out and the import check compares against it, so a change
// here means renaming the benchmarks too.
constexpr int kEntries = 5000;

// Entry i goes in folder f1 when i is even and f2 when it is odd, by 1 + i % 2. Nothing is
// escaped, which holds because the only text that varies is decimal digits.
std::string bitwardenExport() {
  std::string out =
      "{\"encrypted\":false,\"folders\":[{\"id\":\"f1\",\"name\":\"Work\"},"
      "{\"id\":\"f2\",\"name\":\"Home\"}],\"items\":[";
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    // The comma goes before each item but the first, since JSON allows none after the last.
    if (i > 0) out += ",";
    out += "{\"id\":\"i" + n + "\",\"folderId\":\"f" +
           std::to_string(1 + i % 2) + "\",\"type\":1,\"name\":\"site " + n +
           "\",\"notes\":\"note " + n +
           "\",\"revisionDate\":\"2023-05-06T07:08:09.000Z\",\"fields\":["
           "{\"name\":\"PIN\",\"value\":\"" +
           n + "\",\"type\":1},{\"name\":\"Account\",\"value\":\"A-" + n +
           "\",\"type\":0}],\"login\":{\"uris\":[{\"match\":null,\"uri\":"
           "\"https://site" +
           n + ".example.com/login\"}],\"username\":\"user" + n +
           "\",\"password\":\"pw-" + n + "-xK9!q\",\"totp\":null}}";
  }
  return out + "]}";
}

// Key and value go in unescaped, so callers must pass text free of XML markup characters such as &
// and <. With protect the value is still plain text; only the attribute is added.
std::string keepassString(const std::string& key, const std::string& value,
                          bool protect = false) {
  return "<String><Key>" + key + "</Key><Value" +
         (protect ? " ProtectInMemory=\"True\"" : "") + ">" + value +
         "</Value></String>\n";
}

// Here history is finished Entry markup, used only when withHistory is true. The UUID and the time
// are the same in every entry, so an entry and its earlier version differ only in the password and
// the History element.
std::string keepassEntry(int i, const std::string& password, bool withHistory,
                         const std::string& history) {
  const std::string n = std::to_string(i);
  return "<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Tags>t" +
         std::to_string(i % 7) +
         "</Tags><Times><LastModificationTime>2023-05-06T07:08:09Z"
         "</LastModificationTime></Times>\n" +
         keepassString("Title", "site " + n) +
         keepassString("UserName", "user" + n) +
         keepassString("Password", password, true) +
         keepassString("URL", "https://site" + n + ".example.com/login") +
         keepassString("Notes", "note " + n) + keepassString("PIN", n, true) +
         (withHistory ? "<History>" + history + "</History>" : "") +
         "</Entry>\n";
}

// Even entries go in Group 0 and odd ones in Group 1, 2,500 each. Entry 3, for example, lands in
// Group 1 with the password pw-3-xK9!q and one earlier version whose password is old-3.
std::string keepassExport() {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<KeePassFile><Meta><Generator>KeePassXC</Generator></Meta><Root>"
      "<Group><Name>Passwords</Name>\n";
  for (int g = 0; g < 2; ++g) {
    out += "<Group><Name>Group " + std::to_string(g) + "</Name>\n";
    for (int i = g; i < kEntries; i += 2) {
      const std::string old =
          keepassEntry(i, "old-" + std::to_string(i), false, "");
      out += keepassEntry(i, "pw-" + std::to_string(i) + "-xK9!q", true, old);
    }
    out += "</Group>\n";
  }
  return out + "</Group></Root></KeePassFile>\n";
}

// The versions argument is the total the vault must hold after one import, not a count for each
// entry.
void importInto(benchmark::State& state, const std::string& text,
                int64_t versions) {
  const std::string dir = bench::makeTempDir("ks-transfer");
  int run = 0;
  for (auto _ : state) {
    // Creating the vault and copying the text into a stream happen with the clock stopped.
    state.PauseTiming();
    // Each run gets a file of its own, v0.json, then v1.json and so on, so no import meets the
    // entries of the run before.
    vault::Vault v =
        bench::cheapVault(dir + "/v" + std::to_string(run++) + ".json");
    std::istringstream in(text);
    state.ResumeTiming();
    vault::ImportSummary got = vault::ImportFile(v, in);
    if (got.err || got.imported != kEntries ||
        static_cast<int64_t>(v.doc().Versions->size()) != versions) {
      // SkipWithError does not leave the loop by itself, hence the break. Leaving by break and not
      // by return also lets the directory be removed below.
      state.SkipWithError("import failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["entries"] = kEntries;
  state.counters["versions"] = static_cast<double>(versions);
}

void BM_ImportBitwardenJson5000(benchmark::State& state) {
  importInto(state, bitwardenExport(), kEntries);
}
BENCHMARK(BM_ImportBitwardenJson5000)->Unit(benchmark::kMillisecond);

void BM_ImportKeePassXml5000(benchmark::State& state) {
  // Each entry brings one earlier version, so 5,000 entries must give 10,000 versions.
  importInto(state, keepassExport(), 2 * kEntries);
}
BENCHMARK(BM_ImportKeePassXml5000)->Unit(benchmark::kMillisecond);

// 5,000 entries, each with tags and fields and one earlier version.
struct Filled {
  std::string dir = bench::makeTempDir("ks-transfer");
  // The initialiser reads dir, so dir has to stay declared before v. A failed import aborts
  // because there is no benchmark state here to report it to.
  vault::Vault v = [this] {
    vault::Vault made = bench::cheapVault(dir + "/vault.json");
    std::istringstream in(keepassExport());
    if (vault::ImportFile(made, in).err) std::abort();
    return made;
  }();
  ~Filled() { std::filesystem::remove_all(dir); }
};

// The vault is built on the first call and then shared by the export benchmarks, so a run filtered
// to the imports never pays for it.
Filled& filled() {
  static Filled f;
  return f;
}

void exportAs(benchmark::State& state, vault::ExportFormat format,
              vault::ExportHistory history) {
  // The first call builds the vault, so it must stay ahead of the timed loop.
  const vault::Vault& v = filled().v;
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    vault::ExportSummary got = vault::Export(v, format, history, out);
    // The count must be 5,000 even when history is exported from the 10,000 versions, so it is of
    // entries and not of versions.
    if (got.err || got.entries != kEntries) {
      state.SkipWithError("export failed");
      break;
    }
    bytes = out.str().size();
  }
  state.counters["entries"] = kEntries;
  // This is the size of the last export; 3,145,728 bytes, for example, would show as 3.
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_ExportCsv5000(benchmark::State& state) {
  exportAs(state, vault::ExportFormat::kCSV, vault::ExportHistory::kNewest);
}
BENCHMARK(BM_ExportCsv5000)->Unit(benchmark::kMillisecond);

void BM_ExportJsonWithHistory5000(benchmark::State& state) {
  exportAs(state, vault::ExportFormat::kJSON, vault::ExportHistory::kAll);
}
BENCHMARK(BM_ExportJsonWithHistory5000)->Unit(benchmark::kMillisecond);

void BM_ExportKeePassXmlWithHistory5000(benchmark::State& state) {
  exportAs(state, vault::ExportFormat::kKeePassXML, vault::ExportHistory::kAll);
}
BENCHMARK(BM_ExportKeePassXmlWithHistory5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
