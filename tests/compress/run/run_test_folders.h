#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "line_buffer.h"
#include "temp_folder.h"

namespace tarvik::testing {

// A page's folder and a backup folder beside it, as a run of the window or of qor finds them.
class RunTestFolders : public ::testing::Test {
 protected:
  std::string Page(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir.path() / "site");
    const std::string path = dir / ("site/" + name);
    WriteBytes(path, bytes);
    return path;
  }
  std::string Backup(const std::string& name) { return backup_folder + "/" + name; }
  // The backups in the folder, without its index and lock.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names = NamesIn(backup_folder);
    std::erase_if(
        names, [](const std::string& name) { return name == ".lock" || name == "backups.index"; });
    return names;
  }

  TempFolder dir;
  std::string backup_folder = dir / "data/tarvik/Backup";
  LineBuffer memo1;
};

}  // namespace tarvik::testing
