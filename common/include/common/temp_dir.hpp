// A folder that exists for the life of the object and is removed with everything in it.
// Meant for tests and for scratch work; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tunevane {

class TempDir {
 public:
  // Creates a fresh folder under the system's temporary folder, mode 0700.
  explicit TempDir(const std::string& prefix = "tunevane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace tunevane
