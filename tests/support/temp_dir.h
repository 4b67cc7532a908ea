#pragma once
// A private temporary folder for one test, removed with everything in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace durev::support {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp), named after prefix; mode 0700 like mkdtemp.
  explicit TempDir(const std::string& prefix = "durev-test") {
    const char* base = std::getenv("TMPDIR");
#ifdef _WIN32
    // No mkdtemp: a random name, and create_directory refuses one that exists.
    std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      std::string name = (std::filesystem::path(root) / (prefix + "-" + std::to_string(rd()))).string();
      std::error_code ec;
      if (std::filesystem::create_directory(name, ec)) path_ = name;
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary folder under " << root;
#else
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
      return;
    }
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have left a read-only folder behind: open it up first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace durev::support
