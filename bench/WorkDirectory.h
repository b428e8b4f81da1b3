// A benchmark that writes files does so in a directory of its own: the
// current directory while the object lives, removed with its files after.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace bench {

class WorkDirectory {
 public:
  explicit WorkDirectory(const std::string& Prefix)
      : previous_(std::filesystem::current_path()),
        dir_(std::filesystem::temp_directory_path() / (Prefix + std::to_string(std::random_device()()))) {
    std::filesystem::create_directory(dir_);
    std::filesystem::current_path(dir_);
  }
  ~WorkDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace bench
