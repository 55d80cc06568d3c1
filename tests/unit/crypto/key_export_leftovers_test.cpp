// The clean-up of export folders a killed export left.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/key_export.h"

namespace kez::crypto {
namespace {

// Only the export folders nobody works in go: not a folder an export still holds, not a link
// (nor what it points to), not another name.
TEST(KeyExportLeftovers, OnlyUnheldExportFoldersOfThisUserGo) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kez-leftovers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "kez-keyexport-killed");
  std::ofstream(dir / "kez-keyexport-killed" / "priv_key.asc123") << "-----BEGIN PGP PRIVATE KEY BLOCK-----\n";
  fs::create_directories(dir / "kez-keyexport-running");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "keep.txt") << "kept";
  fs::create_directory_symlink(dir / "elsewhere", dir / "kez-keyexport-link");
  fs::create_directories(dir / "other-folder");

  const int held = ::open((dir / "kez-keyexport-running").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(RemoveKeyExportLeftovers(dir), 1u);
  ::close(held);

  EXPECT_FALSE(fs::exists(dir / "kez-keyexport-killed"));
  for (const char* kept : {"kez-keyexport-running", "kez-keyexport-link", "elsewhere/keep.txt", "other-folder"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  }
  // Once its export ended, the folder is a leftover like any other.
  EXPECT_EQ(RemoveKeyExportLeftovers(dir), 1u);
  EXPECT_FALSE(fs::exists(dir / "kez-keyexport-running"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kez::crypto
