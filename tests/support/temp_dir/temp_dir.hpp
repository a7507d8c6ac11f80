// tests/support/temp_dir/temp_dir.hpp
//
// Tests only: a fresh directory of its own under /tmp, removed with everything in it when the
// object goes. ctest runs each test case as its own process, often in parallel, so a fixed
// directory name would be shared (and removed) by concurrent cases; this one never is.
// ReadFile gives back the whole content of a file a test reads, empty when it cannot be read.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestovan::test_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestovan-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // A null result would leave no path to work in; throwing fails the test that asked.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kestovan::test_support
