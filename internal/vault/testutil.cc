#include "internal/vault/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vault::testing {

TempDir::TempDir() : path_(MakeTempDir("ks-test")) {
  EXPECT_FALSE(path_.empty());
}

#ifdef _WIN32

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::error_code ec;
  const std::string dir =
      base && *base ? std::string(base)
                    : std::filesystem::temp_directory_path(ec).string();
  for (int i = 0; i < 100; ++i) {
    const std::string path = dir + "/" + prefix + "-" +
                             std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64() + i);
    if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
  }
  return "";
}

bool MakeDir(const std::string& path) {
  return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
}

std::optional<unsigned> ModeBits(const std::string&) { return std::nullopt; }

void SetEnv(const char* name, const char* value) { ::_putenv_s(name, value); }
void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }

#else

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

bool MakeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0;
}

std::optional<unsigned> ModeBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 0777);
}

void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }

#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Vault NewVault(const TempDir& dir, const std::string& master,
               const std::string& server, const VaultOptions& options) {
  Result<Vault> v = Create(dir.file("vault.json"), "me@example.com", master,
                           server, kCheapKdf, options);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return std::move(*v);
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
