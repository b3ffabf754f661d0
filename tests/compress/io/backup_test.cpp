/*
 * Checks which folder DefaultBackupFolder() picks from XDG_DATA_HOME and HOME, setting both for
 * the test and restoring them afterwards.
 */
#include "backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tarvik {
namespace {

// Sets an environment variable for one scope, or unsets it for nullptr.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, since setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BackupTest, KeepsBackupsInTheUsersDataFolder) {
  struct Case {
    const char* name;
    const char* data_home;
    const char* expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", "/data", "/data/tarvik/Backup"},
      {"XDG_DATA_HOME unset", nullptr, "/home/me/.local/share/tarvik/Backup"},
      {"XDG_DATA_HOME empty", "", "/home/me/.local/share/tarvik/Backup"},
      {"XDG_DATA_HOME relative is ignored", "rel", "/home/me/.local/share/tarvik/Backup"},
  };
  ScopedEnv home("HOME", "/home/me");
  for (const Case& c : cases) {
    // Restored at the end of each row, so no row sees the value of the one before.
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(DefaultBackupFolder(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
