// Paging of folder pages (figures, tie group, fetch ranges), the stored-folder message search,
// and the background fetches that fill the store for a short later page and push it rebuilt.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::mailbox {

inline constexpr int64_t kDefaultPageLimit = 10;
inline constexpr int64_t kMaxPageLimit = 100;

// The figures of one page request: a limit of 0 is the default, other limits are kept within
// 1..kMaxPageLimit; pages below 2 start at offset 0; a page too far for any folder reads past
// every total (the empty page), never an overflowed offset.
struct PageFigures {
  int64_t page = 0;
  int64_t limit = kDefaultPageLimit;
  int64_t offset = 0;
  int64_t end = kDefaultPageLimit;
};
PageFigures PageFiguresOf(int64_t page, int64_t limit);

// The paging keys of a page's "meta" counted against `total`: "limit_start", "limit_end",
// "previous_page", "next_page".
void SetPagingKeys(nlohmann::ordered_json& meta, const PageFigures& p, int64_t total);

// The newest sending time shown last on a page and the ids of the rows sharing it, in page
// order. Rows without "id" or "time_sent" (an unreadable message) are passed over; a page
// without any readable row has time 0 and no ids.
struct TieGroup {
  int64_t last_time = 0;
  std::vector<int64_t> ids;
};
TieGroup TieGroupOf(const std::vector<nlohmann::ordered_json>& rows);

// Server positions (1-based, inclusive, oldest first) of the next older block below the stored
// messages: from `server_count - stored - limit` (or 1) to `server_count - stored`. None when
// the server holds no more than the store (a folder that shrank meanwhile).
struct FetchRange {
  uint32_t from = 0;
  uint32_t to = 0;
};
std::optional<FetchRange> OlderBlock(int64_t server_count, int64_t stored, int64_t limit);

// A page of a folder's stored messages (any delete state) of `user_id` whose subject contains
// `text` or whose sender name or address begins with it (ASCII letters folded, "%" and "_"
// matched as themselves), newest first, as list lines.
Result<std::vector<nlohmann::ordered_json>> SearchFolderEmails(const store::EmailFolder& folder, int64_t user_id,
                                                               const std::string& text, int64_t offset,
                                                               int64_t limit);

// How many of the folder's server messages the store lists (store::GetKezEmailListedUidTotal),
// the figure set against the server's count to tell whether a page waits for older messages.
// `fallback` (the stored copies) when the count cannot be read.
int64_t ListedOnServer(const store::EmailAccount& account, const store::EmailFolder& folder, int64_t fallback);

// What a background fetch was started for: the request's user, account, folder and page.
struct FetchMoreRequest {
  int64_t user_id = 0;
  int64_t account_id = 0;
  int64_t stored = 0;  // the folder's server messages listed when the page was read (ListedOnServer)
  int64_t folder_id = 0;
  PageFigures page;
  std::string log_prefix;
};

struct FetchMoreServices {
  // Downloads the headers of positions from..to of the folders (the download pass).
  std::function<Status(const store::EmailAccount&, const store::EmailSettings&, const std::vector<store::EmailFolder>&,
                       uint32_t from, uint32_t to, bool download_in_background)>
      sync_range;
  // Put the rebuilt page on the push queue ("CONVERSATIONS", "EMAILS").
  std::function<void(const nlohmann::ordered_json& page)> publish_conversations;
  std::function<void(const nlohmann::ordered_json& page)> publish_emails;
};
// Fetches the next older conversations of a short later page and publishes the rebuilt page
// ("CONVERSATIONS" data: "conversations", "meta", "folder"). A folder that cannot be read
// publishes nothing; an account whose server login is not set up publishes a page without rows.
void FetchMoreConversations(const FetchMoreRequest& r, const FetchMoreServices& s);
// The same for a message page ("EMAILS" data: "emails", "folder", "meta"). Nothing is published
// when the folder is gone or the server login is not set up.
void FetchMoreEmails(const FetchMoreRequest& r, const FetchMoreServices& s);

// The download pass (headers only) and the push hub's page broadcasts.
FetchMoreServices DownloadPassFetch(push::Hub& hub);

}  // namespace kez::mailbox
