// Start-up's per-user folders: where this run keeps its configuration, cache, log and mail.
#pragma once
#include <filesystem>

#include "util/result.h"

namespace kez::app {

// The per-user folders of this run, as written into the run-time settings.
struct UserFolders {
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path logs;
  std::filesystem::path mail;
  std::filesystem::path signature_attachments;
  std::filesystem::path avatars;
};
// Settles every per-user folder from Config and the environment (creating what is missing, 0700),
// writes their run-time keys, "BuildMode" and "CommitId", and logs each.
UserFolders SettleUserFolders();

}  // namespace kez::app
