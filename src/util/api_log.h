// The one log line every call of the maker's service API writes.
#pragma once
#include <string>

namespace kez {

// outcome "error": error level, "API call <method> <path> failed. code: <status> reason <response>";
// any other outcome: informational level, "API call <method> <path> success <status>".
// `response` is the answer in its default text form; callers never pass tokens or secrets in it.
void LogApiResponse(const std::string& outcome, const std::string& method, const std::string& path,
                    const std::string& response, long status);

}  // namespace kez
