// Fixtures for the tool server's unit tests: a cheap vault in a temporary
// directory that is removed with everything in it when the fixture dies.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/vault/vault.h"
#include "internal/vault/vault_internal.h"

namespace ksmcp::testing {

class TempVault {
 public:
  explicit TempVault(const std::string& server = "") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/ks-mcp-test-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Tests never pay for the real key-derivation costs.
    vault::SetKdfCostsForTesting(1, 64, 1);
    vault::Result<vault::Vault> v =
        vault::Create(path(), "me@example.com", "pw", server);
    EXPECT_TRUE(v.ok()) << v.error().message();
    if (v.ok()) v_ = std::move(*v);
  }
  ~TempVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  vault::Vault& v() { return v_; }
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/vault.json"; }

  // The vault as a fresh process would see it on disk.
  vault::Vault reopen() const {
    vault::Result<vault::Vault> v = vault::Open(path(), "pw");
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? std::move(*v) : vault::Vault();
  }

 private:
  std::string dir_;
  vault::Vault v_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ksmcp::testing
