// testutil: helpers for tests only: temporary directories with short paths, file reading, modes, listings.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mervok::testutil {

// A fresh directory under /tmp with a short name (unix socket paths must fit in 108 bytes), removed with
// everything in it when the object goes away.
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

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::filesystem::path& path);
// Writes a file directly (no atomic rename), creating parents.
void WriteAll(const std::filesystem::path& path, const std::string& data, mode_t mode = 0644);
// The permission bits of a path (-1 when it does not exist).
int Mode(const std::filesystem::path& path);
// The sorted names in a directory.
std::vector<std::string> Names(const std::filesystem::path& dir);

}  // namespace mervok::testutil
