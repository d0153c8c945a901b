#pragma once

#include <string>
#include <string_view>

namespace vrqnd::testing {

// A folder of the test's own under the system's temporary folder, removed with everything in it
// at the end; kept when VRQND_KEEP_TEST_DIRS is set, to look into after a failure.
class TempDir {
 public:
  // `prefix` starts the folder's name, so that a folder left behind says whose it was.
  explicit TempDir(std::string_view prefix = "vrqnd-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of the file `name` in the folder.
  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `text` to the file `name` in the folder, as bytes; returns its path.
  std::string write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace vrqnd::testing
