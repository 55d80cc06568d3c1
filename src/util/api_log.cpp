// Service call logging.
#include "util/api_log.h"

#include "util/log.h"

namespace kez {

// Only the exact text "error" selects the error line; with any other outcome the response is left
// out of the log.
void LogApiResponse(const std::string& outcome, const std::string& method, const std::string& path,
                    const std::string& response, long status) {
  if (outcome == "error") {
    log::Error("API call", method, path, "failed. code:", status, "reason", response);
  } else {
    log::Info("API call", method, path, "success", status);
  }
}

}  // namespace kez
