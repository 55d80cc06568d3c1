// The update check: the update document (XML), version texts, and the version row with the
// update notification for the logged-in user.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "push/hub.h"
#include "store/version.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/version.h"

namespace kez::app {

// The version rules live in util; the update check names them here too.
using kez::CompareVersions;
using kez::NormaliseVersion;
using kez::ParsedVersion;
using kez::ParseVersion;

struct UpdateEntry {
  std::string type;
  std::string version;
  std::string first_path_url;
};
Result<std::vector<UpdateEntry>> ParseUpdateDocument(const std::string& xml);

struct UpdateCheckOptions {
  std::string url;              // the update document's address
  std::string running_version;  // this program's version
  std::string notification_title;
  std::string notification_content;  // two %s: running and latest version
  std::string notification_icon;
  // The document must arrive within this time: start-up waits for the check.
  std::chrono::milliseconds timeout{10000};
  std::shared_ptr<Clock> clock = Clock::System();
  push::Hub* hub = nullptr;  // where the update notification is pushed
};
// The options from the program's configuration, pushing to that hub.
UpdateCheckOptions DefaultUpdateCheckOptions(push::Hub& hub);

Result<std::optional<store::Version>> CheckForUpdate(bool force, const UpdateCheckOptions& options);

void InsertVersionUpdateNotification(int64_t user_id, const UpdateCheckOptions& options);

}  // namespace kez::app
