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

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace ksmcp::testing {

class TempVault {
 public:
  explicit TempVault(const std::string& server = "",
                     const vault::VaultOptions& options = {}) {
    dir_ = vault::testing::MakeTempDir("ks-mcp-test");
    EXPECT_FALSE(dir_.empty());
    // Tests never pay for the real key-derivation costs.
    vault::Result<vault::Vault> v =
        vault::Create(path(), "me@example.com", "pw", server,
                      vault::testing::kCheapKdf, options);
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

// The tool catalogue exactly as tools/list must give it: the reading tools,
// then the writing ones.
inline constexpr const char* kReaderTools =
      R"({"description":"List vault entries (names, usernames, urls; no passwords). Optional case-insensitive substring filter.",)"
      R"("inputSchema":{"properties":{"query":{"type":"string"}},"required":[],"type":"object"},"name":"list_entries"},)"
      R"({"description":"Get one entry including its password, by name or id. Set history=true for all past versions.",)"
      R"("inputSchema":{"properties":{"history":{"type":"boolean"},"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"get_entry"})";
inline constexpr const char* kWriterTools =
      R"({"description":"Create a new entry.","inputSchema":{"properties":{"name":{"type":"string"},"notes":{"type":"string"},)"
      R"("password":{"type":"string"},"url":{"type":"string"},"username":{"type":"string"}},"required":["name","password"],"type":"object"},"name":"add_entry"},)"
      R"({"description":"Append a new version of an existing entry (old versions are kept). Only supplied fields change; 'query' is name or id.",)"
      R"("inputSchema":{"properties":{"notes":{"type":"string"},"password":{"type":"string"},"query":{"type":"string"},)"
      R"("url":{"type":"string"},"username":{"type":"string"}},"required":["query"],"type":"object"},"name":"update_entry"})";

}  // namespace ksmcp::testing
