#include "internal/vault/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"

namespace vault::testing {
namespace {

namespace fs = std::filesystem;

// Owner only, which is 0700 where there are permission bits.
bool makePrivateDir(const fs::path& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec) || ec) return false;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir("ks-test")) {
  EXPECT_FALSE(path_.empty());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::error_code ec;
  const std::string dir =
      base && *base ? std::string(base) : fs::temp_directory_path(ec).string();
  if (ec) return "";
  for (int i = 0; i < 100; ++i) {
    const std::string path =
        dir + "/" + prefix + "-" + HexEncode(RandomBytes(6));
    if (makePrivateDir(path)) return path;
  }
  return "";
}

bool MakeDir(const std::string& path) { return makePrivateDir(path); }

std::optional<unsigned> ModeBits(const std::string& path) {
  if constexpr (!kHasModeBits) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return std::nullopt;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask) & 0777;
}

Vault NewVault(const TempDir& dir, const std::string& master,
               const std::string& server, const VaultOptions& options) {
  Result<Vault> v = Create(dir.file("vault.json"), "me@example.com", master,
                           server, kCheapKdf, options);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return std::move(*v);
}

std::vector<std::vector<std::string>> Histories(const Vault& v, Times times,
                                                Versions versions) {
  std::vector<std::vector<std::string>> out;
  Result<std::vector<Entry>> live = v.latest(false);
  EXPECT_TRUE(live.ok());
  if (!live.ok()) return out;
  for (const Entry& e : *live) {
    out.emplace_back();
    Result<std::vector<Entry>> h = v.History(e.ID);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) continue;
    for (const Entry& ver : *h) {
      if (versions == Versions::kNewest && ver.N != e.N) continue;
      out.back().push_back(
          (times == Times::kShown ? ver.At.Format() + " " : "") +
          std::string(ToJson(static_cast<const Item&>(ver)).Reveal()));
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vault::testing
