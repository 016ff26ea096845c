// Shared test helpers.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort();

}  // namespace testsupport
