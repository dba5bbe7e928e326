// Auditing 5,000 entries (strength, reuse, age, and every distinct password
// looked up in a sorted breach list of 1 GB in the benchmark's temporary
// directory, made first and outside the timing). A tenth of the passwords
// are in the list and a tenth are shared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/audit/breach_list.h"
#include "internal/audit/pwned_file.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kEntries = 5000;
constexpr int64_t kListBytes = int64_t{1} << 30;

std::string tempDir() {
  std::string tmpl =
      std::filesystem::temp_directory_path().string() + "/ks-audit-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string password(int i) {
  // Every tenth shares its password with the one before it.
  if (i % 10 == 9) --i;
  return "pw-" + std::to_string(i) + "-Kq8!vX2#zR";
}

// splitmix64: the low digits of each generated hash, so the list looks like
// the real one while its order comes from the high digits.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void appendHex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

// "HASH:count\r\n" lines sorted by hash until the file holds kListBytes,
// with the given hashes merged in at their places.
void writeList(const std::string& path, std::vector<std::string> inserted) {
  std::sort(inserted.begin(), inserted.end());
  constexpr int64_t kLine = 40 + 1 + 4 + 2;
  const uint64_t lines = static_cast<uint64_t>(kListBytes / kLine);
  const uint64_t step = UINT64_MAX / lines;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::string buf;
  buf.reserve(1 << 22);
  size_t next = 0;
  for (uint64_t i = 0; i < lines; ++i) {
    std::string hash;
    hash.reserve(40);
    appendHex(hash, i * step, 16);
    const uint64_t low = mix(i);
    appendHex(hash, low, 16);
    appendHex(hash, low >> 32, 8);
    while (next < inserted.size() && inserted[next] < hash) {
      buf += inserted[next++] + ":42\r\n";
    }
    buf += hash;
    buf += ':';
    buf += std::to_string(1000 + i % 9000);  // four digits, as kLine says
    buf += "\r\n";
    if (buf.size() > (1 << 22) - 128) {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) std::abort();
      buf.clear();
    }
  }
  while (next < inserted.size()) buf += inserted[next++] + ":42\r\n";
  if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

struct Setup {
  std::string dir = tempDir();
  vault::Vault v = [this] {
    vault::Result<vault::Vault> made =
        vault::Create(dir + "/vault.json", "b@example.com", "pw", "",
                      vault::testing::kCheapKdf);
    if (!made.ok()) std::abort();
    for (int i = 0; i < kEntries; ++i) {
      const std::string n = std::to_string(i);
      vault::Item item{"site " + n, "user" + n,
                       vault::SecretString(password(i)),
                       "https://site" + n + ".example.com"};
      if (!made->append("", item).ok()) std::abort();
    }
    if (made->Save()) std::abort();
    return std::move(*made);
  }();
  std::string list = [this] {
    std::vector<std::string> breached;
    for (int i = 0; i < kEntries; i += 10) {
      breached.push_back(vault::PasswordSha1(password(i)));
    }
    const std::string path = dir + "/pwned-passwords-sha1.txt";
    writeList(path, breached);
    return path;
  }();
  ~Setup() { std::filesystem::remove_all(dir); }
};

// Drops the list's pages from the page cache, as a 40 GB list mostly is
// out of it: the reads then go to the disk.
void evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void audit(benchmark::State& state, bool cold) {
  static Setup setup;
  vault::Result<vault::PwnedFile> list = vault::PwnedFile::Open(setup.list);
  if (!list.ok()) std::abort();
  size_t findings = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict(setup.list);
      state.ResumeTiming();
    }
    vault::AuditOptions options;
    options.now = vault::Time::Now();
    options.breaches = &*list;
    vault::AuditResult got = vault::Audit(setup.v, options);
    if (got.err) {
      state.SkipWithError(got.err.message().c_str());
      break;
    }
    findings = got.findings.size();
  }
  state.counters["entries"] = kEntries;
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["list_GiB"] =
      static_cast<double>(std::filesystem::file_size(setup.list)) / (1 << 30);
}

// The list in the page cache, as it is right after it was written.
void BM_Audit5000AgainstA1GiBList(benchmark::State& state) {
  audit(state, false);
}
BENCHMARK(BM_Audit5000AgainstA1GiBList)->Unit(benchmark::kMillisecond);

// Every read of the list from the disk.
void BM_Audit5000AgainstA1GiBListCold(benchmark::State& state) {
  audit(state, true);
}
BENCHMARK(BM_Audit5000AgainstA1GiBListCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
