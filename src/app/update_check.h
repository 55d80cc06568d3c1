// The update check: the update document (XML), version texts, and the version row with the
// update notification for the logged-in user.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/version.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::app {

struct ParsedVersion {
  std::vector<uint64_t> segments;
  std::string prerelease;
  std::string build;
};
// An optional "v", numeric segments joined by ".", an optional pre-release part (optionally
// after "-") and an optional build part after "+".
Result<ParsedVersion> ParseVersion(std::string_view text);
// Negative, zero or positive as a is lower than, equal to or higher than b (build ignored).
int CompareVersions(const ParsedVersion& a, const ParsedVersion& b);
// At least three segments, then "-" pre-release and "+" build where present ("2.3" -> "2.3.0").
std::string NormaliseVersion(const ParsedVersion& v);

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
};
// The options from the program's configuration.
UpdateCheckOptions DefaultUpdateCheckOptions();

Result<std::optional<store::Version>> CheckForUpdate(bool force, const UpdateCheckOptions& options);
Result<std::optional<store::Version>> CheckForUpdate(bool force);

void InsertVersionUpdateNotification(int64_t user_id, const UpdateCheckOptions& options);
void InsertVersionUpdateNotification(int64_t user_id);

}  // namespace kez::app
