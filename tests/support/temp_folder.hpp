// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

class TempFolder {
 public:
  explicit TempFolder(const std::string& hint = "vl");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Creates a file (and its parent folders) holding `content`.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content = "") const;
  std::string read(const std::filesystem::path& relative) const;
  // Creates a file at an absolute path, with its parent folders.
  static void write_at(const std::filesystem::path& full, const std::string& content = "");

 private:
  std::filesystem::path path_;
};
