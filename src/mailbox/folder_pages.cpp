// Folder page figures, the stored-folder message search and the background fetches of a short
// later page: headers of the next older block of the folder, then the page rebuilt from the
// store and pushed to the web application.
#include "mailbox/folder_pages.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/entity.h"
#include "mailbox/list_views.h"
#include "mailbox/unread_count.h"
#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/kez_email.h"
#include "sync/download_pass.h"
#include "util/log.h"

namespace kez::mailbox {

using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so a change of the system time during a fetch can't make a logged duration
// negative or far too long.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Two forms of "no such row" count as missing: the error kind and the database layer's own message
// text. FetchMoreEmails uses the answer only to word its log line; it stops either way.
bool IsMissing(const Error& e) { return e.kind == ErrorKind::NotFound || e.message == db::kNoRowError; }

// `out` is written only when the result is true. Settings that can't be read count the same as a
// login that is not set up, so callers can't tell the two apart.
bool Authenticated(int64_t account_id, store::EmailSettings* out) {
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!settings || settings->IsAuthenticated != 1) return false;
  *out = *settings;
  return true;
}

// A failed count becomes 0 without a log line. In FetchMoreConversations a conversation count of 0
// lies below the page's end, so it leads on to the second fetch.
int64_t CountOrZero(const Result<int64_t>& r) { return r ? *r : 0; }

}  // namespace

PageFigures PageFiguresOf(int64_t page, int64_t limit) {
  PageFigures p;
  p.page = page;
  // A limit of 0 gives 10, -5 gives 1 and 500 gives 100. The result is at least 1, which the
  // division below relies on.
  p.limit = limit == 0 ? kDefaultPageLimit : std::clamp<int64_t>(limit, 1, kMaxPageLimit);
  // A page number no folder can reach stops at an offset past any total, so it reads the empty
  // page instead of overflowing the multiplication.
  const int64_t last_page = std::numeric_limits<int64_t>::max() / 2 / p.limit;
  // Page 3 with limit 10 gives offset 20 and end 30. The cap on the page uses half the integer
  // range, so adding the limit for `end` has room as well.
  p.offset = page > 1 ? p.limit * (std::min(page, last_page) - 1) : 0;
  p.end = p.offset + p.limit;
  return p;
}

void SetPagingKeys(ordered_json& meta, const PageFigures& p, int64_t total) {
  // With total 25 and limit 10, page 3 gives start 21, end 25 and no next page. A total of 0 gives
  // 0 for both limits, while "previous_page" depends on the page number alone.
  meta["limit_start"] = total > 0 ? p.offset + 1 : 0;
  meta["limit_end"] = total > 0 ? std::min(p.end, total) : 0;
  meta["previous_page"] = p.page > 1;
  meta["next_page"] = total > 0 && p.end < total;
}

TieGroup TieGroupOf(const std::vector<ordered_json>& rows) {
  TieGroup g;
  auto readable = [](const ordered_json& row) {
    return row.is_object() && row.contains("id") && row.contains("time_sent") && row["time_sent"].is_number();
  };
  // Searches from the back, so unreadable rows at the end of the page don't hide the last time
  // that can be used.
  auto last = std::find_if(rows.rbegin(), rows.rend(), readable);
  if (last == rows.rend()) return g;
  g.last_time = (*last)["time_sent"].get<int64_t>();
  // Scans the whole page for rows with that time: times 90, 80, 80 give last_time 80 and the ids
  // of the second and third rows.
  for (const auto& row : rows) {
    if (readable(row) && row["time_sent"].get<int64_t>() == g.last_time) g.ids.push_back(row["id"].get<int64_t>());
  }
  return g;
}

std::optional<FetchRange> OlderBlock(int64_t server_count, int64_t stored, int64_t limit) {
  // A negative stored count is taken as 0, so the block never ends above the server's own count.
  const int64_t to = server_count - std::max<int64_t>(stored, 0);
  if (to <= 0 || to > UINT32_MAX) return std::nullopt;
  // Both ends are inclusive: 100 on the server, 30 stored and limit 10 give 60..70. With 35 on the
  // server `to` is 5, no more than the limit, so the block is 1..5. A limit of 0 or less also
  // starts at 1.
  const int64_t from = (limit > 0 && limit < to) ? to - limit : 1;
  return FetchRange{static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
}

int64_t ListedOnServer(const store::EmailAccount& account, const store::EmailFolder& folder, int64_t fallback) {
  auto listed = store::GetKezEmailListedUidTotal(account.Id, folder.Id);
  if (!listed) {
    log::Error("[" + folder.FullName + "] listed messages not counted", listed.error().message);
    return fallback;
  }
  return *listed;
}

Result<std::vector<ordered_json>> SearchFolderEmails(const store::EmailFolder& folder, int64_t user_id,
                                                     const std::string& text, int64_t offset, int64_t limit) {
  const std::string esc = db::EscapeLike(text);
  // Values are bound in the order of the question marks: folder, user, the three patterns, limit,
  // offset. Sorting by id after the time fixes the order of messages sent at the same moment, so
  // they don't swap between pages.
  auto rows = db::Query<store::KezEmail>(
      "SELECT * FROM email WHERE folder_id = ? AND kez_user_id = ? AND (subject LIKE ? ESCAPE '\\' OR "
      "from_personal_string LIKE ? ESCAPE '\\' OR from_email_address LIKE ? ESCAPE '\\') "
      "ORDER BY time_sent DESC, id DESC LIMIT ? OFFSET ?",
      {db::V(folder.Id), db::V(user_id), db::V("%" + esc + "%"), db::V(esc + "%"), db::V(esc + "%"), db::V(limit),
       db::V(std::max<int64_t>(offset, 0))});
  if (!rows) return Fail(rows.error());
  return FormatKezEmailPage(*rows, folder);
}

// Fetches one older block, recounts, fetches a second block if conversations are still short, then
// builds the page from the store. Sync results are discarded: after a failed download the page is
// still published with whatever is stored.
void FetchMoreConversations(const FetchMoreRequest& r, const FetchMoreServices& s) {
  const std::string prefix = r.log_prefix + "fetchMoreConversations";
  auto account = store::GetEmailAccountById(r.account_id);
  auto folder = store::GetEmailFolderById(r.folder_id);
  if (!folder) {
    log::Error(prefix, "folder load error", folder.error().message);
    return;
  }
  if (!account) {
    log::Error(prefix, "account load error", account.error().message);
    return;
  }
  log::Info(prefix, "..");
  const PageFigures& p = r.page;
  // Has the same conditions as email_filter below, but this one is extended with LatestTimeSent
  // further down. The totals and the page must be read before that, or they would be narrowed too.
  store::ConversationFilter filter{{"FolderId", db::V(folder->Id)},
                                   {"KezUserId", db::V(r.user_id)},
                                   {"IsDeleted", db::V(0)},
                                   {"EmailAccountId", db::V(r.account_id)}};
  const db::Filter email_filter{{"FolderId", db::V(folder->Id)},
                                {"KezUserId", db::V(r.user_id)},
                                {"IsDeleted", db::V(0)},
                                {"EmailAccountId", db::V(r.account_id)}};
  const std::vector<std::string> sortby{"latest_time_sent"}, order{"desc"};

  ordered_json data = ordered_json::object();
  ordered_json meta = ordered_json::object();
  meta["is_encrypted_folder"] = 0;
  meta["current_page"] = p.page;

  TieGroup tie;
  store::EmailSettings settings;
  // Without a working login this whole block is skipped: the data has no "conversations" key, the
  // meta has no totals or limits, and `tie` keeps time 0 and no ids for the count below.
  if (Authenticated(r.account_id, &settings)) {
    // The folder can have shrunk on the server since the page was read: then nothing older is
    // fetched and the page is rebuilt from what is stored.
    const auto first = OlderBlock(folder->MailCount, r.stored, p.limit);
    if (first) {
      log::Info(prefix, "seqTo", first->to, "seqFrom", first->from, "seqend");
      log::Info("Invoking SyncEmails for UI action.");
      const auto t0 = Clock::now();
      (void)s.sync_range(*account, settings, {*folder}, first->from, first->to, true);
      log::Info(prefix, "1st refetch SyncEmails :: took", MillisSince(t0), "ms");
    }
    log::Info(prefix, "retrieving emails from database again with limitStart", p.offset, "limit", p.limit);
    const auto t1 = Clock::now();
    // Counted only after the fetch, since the download can have added rows.
    const int64_t stored_after = CountOrZero(store::GetAllKezEmailTotal(email_filter));
    log::Info(prefix, "total emails for this folder in db after imap sync", stored_after);
    int64_t conversations = CountOrZero(store::GetAllKezEmailConversationTotal(filter));
    log::Info(prefix, "total conversations for this folder in db after imap sync", conversations);
    log::Info(prefix, "GetAllKezEmailTotal and GetAllKezEmailConversationTotal :: took", MillisSince(t1), "ms");
    // The sync can change the folder's counts, so the row is read again. If that fails, the row
    // loaded at the start serves instead.
    store::EmailFolder reread = *folder;
    if (auto again = store::GetEmailFolderById(folder->Id)) reread = *again;

    // Several messages can share one conversation, so a full block of messages may not fill the
    // page: 25 messages in 12 conversations don't reach an end of 20. One more block is then
    // fetched, placed by fresh counts rather than by r.stored. This happens once, not in a loop.
    if (conversations < p.end) {
      if (const auto second = OlderBlock(reread.MailCount, ListedOnServer(*account, reread, stored_after), p.limit)) {
        log::Warning("fetch more emails to adjust conversation");
        const auto t2 = Clock::now();
        (void)s.sync_range(*account, settings, {reread}, second->from, second->to, false);
        log::Info(prefix, "2nd refetch SyncEmails :: took", MillisSince(t2), "ms");
        const auto t3 = Clock::now();
        // Counted again because the page query below is given this number.
        conversations = CountOrZero(store::GetAllKezEmailConversationTotal(filter));
        log::Info(prefix, "2nd GetAllKezEmailConversationTotal :: took", MillisSince(t3), "ms");
      }
    }

    const auto t4 = Clock::now();
    auto rows = GetAllFormattedKezEmailConversation(filter, sortby, order, p.offset, p.limit, reread,
                                                    static_cast<uint32_t>(std::max<int64_t>(conversations, 0)));
    std::vector<ordered_json> page = rows ? std::move(*rows) : std::vector<ordered_json>{};
    log::Info(prefix, "total conversations fetched from db after imap sync", page.size());
    // Must come before the rows are moved into `data`, which leaves `page` without them.
    tie = TieGroupOf(page);
    log::Info(prefix, "2nd GetAllFormattedKezEmailConversation :: took", MillisSince(t4), "ms");
    data["conversations"] = page.empty() ? ordered_json::array() : ordered_json(std::move(page));

    // The limits are shown only if the server reports messages, but they count stored messages,
    // not conversations. That differs from SetPagingKeys, where one total decides both.
    const bool server_has = reread.MailCount > 0;
    meta["total"] = stored_after;
    meta["unseen"] = reread.Unseen;
    meta["limit_start"] = server_has ? p.offset + 1 : 0;
    meta["limit_end"] = server_has ? std::min(p.end, stored_after) : 0;
    meta["previous_page"] = p.page > 1;
    meta["next_page"] = server_has && p.end < stored_after;
  }

  // From here the filter also carries the page's last time. The ids sharing that time go to the
  // count separately, as the time alone can't tell those rows from others sent at the same moment.
  filter["LatestTimeSent"] = db::V(tie.last_time);
  const auto t5 = Clock::now();
  auto next = store::GetKezEmailConversationsNextCount(filter, tie.ids);
  log::Info(prefix, "GetKezEmailConversationsNextCount took", MillisSince(t5), "ms");
  if (!next) {
    log::Error("GetKezEmailConversationsNextCount error", next.error().message);
  } else {
    log::Info(prefix, "nextMailsCount", *next);
    meta["nextMailsCount"] = *next;
    // This can only turn "next_page" on. A count of 0 or a failed count leaves the value set
    // above, if there is one.
    if (*next > 0) meta["next_page"] = true;
  }
  meta["unread_email_count"] = ToJson(GetUnreadEmailCount(r.user_id));
  meta["folder_type"] = folder->FolderType;
  meta["lastConversationLastTimeSent"] = tie.last_time;
  meta["wait_for_more"] = false;
  data["meta"] = std::move(meta);
  data["folder"] = store::ToJson(*folder);
  s.publish_conversations(data);
}

// One fetch is enough here, as each row is a message and nothing is grouped. When there is no
// older block, the page is still rebuilt and published.
void FetchMoreEmails(const FetchMoreRequest& r, const FetchMoreServices& s) {
  const std::string prefix = r.log_prefix + "fetchMoreEmails";
  auto folder = store::GetEmailFolderById(r.folder_id);
  if (!folder) {
    log::Error(prefix, IsMissing(folder.error()) ? "folder not found" : "folder load error",
               folder.error().message);
    return;
  }
  auto account = store::GetEmailAccountById(r.account_id);
  store::EmailSettings settings;
  // An account that can't be read or has no working login ends here without a log line. On success
  // `settings` is filled for the sync call below.
  if (!account || !Authenticated(r.account_id, &settings)) return;
  const PageFigures& p = r.page;
  if (const auto range = OlderBlock(folder->MailCount, r.stored, p.limit)) {
    const auto t0 = Clock::now();
    (void)s.sync_range(*account, settings, {*folder}, range->from, range->to, true);
    log::Info(prefix, "SyncEmails :: took", MillisSince(t0), "ms");
  } else {
    log::Info(prefix, "nothing older to fetch: the server holds", folder->MailCount, "stored", r.stored);
  }

  db::ListQuery q;
  q.filter = {{"FolderId", db::V(folder->Id)},
              {"KezUserId", db::V(r.user_id)},
              {"IsDeleted", db::V(0)},
              {"EmailAccountId", db::V(r.account_id)}};
  q.sortby = {"time_sent"};
  q.order = {"desc"};
  q.offset = p.offset;
  q.limit = p.limit;
  auto rows = GetAllFormattedKezEmail(q, *folder);

  // Read after the fetch so that total and unseen reflect it. Unlike in FetchMoreConversations, a
  // failed reload ends the work and nothing is published.
  auto reread = store::GetEmailFolderById(folder->Id);
  if (!reread) {
    log::Error(prefix, "folder not found on reload", reread.error().message);
    return;
  }
  ordered_json meta = ordered_json::object();
  meta["total"] = reread->MailCount;
  meta["unseen"] = reread->Unseen;
  // Counted against the server's total, not the stored rows: with 45 on the server, page 3 of 10
  // shows 21..30 and a next page, even if the store holds only 30.
  SetPagingKeys(meta, p, reread->MailCount);
  meta["current_page"] = p.page;
  meta["wait_for_more"] = false;
  meta["unread_email_count"] = ToJson(GetUnreadEmailCount(r.user_id));
  meta["folder_type"] = reread->FolderType;

  ordered_json data = ordered_json::object();
  // A failed query and an empty result both send an empty array.
  data["emails"] = rows && !rows->empty() ? ordered_json(std::move(*rows)) : ordered_json::array();
  data["folder"] = store::ToJson(*reread);
  data["meta"] = std::move(meta);
  s.publish_emails(data);
}

// The publish functions keep a reference to `hub`, so it must outlive the returned services and
// their copies.
FetchMoreServices DownloadPassFetch(push::Hub& hub) {
  FetchMoreServices s;
  s.sync_range = [](const store::EmailAccount& account, const store::EmailSettings& settings,
                    const std::vector<store::EmailFolder>& folders, uint32_t from, uint32_t to, bool background) {
    // Just a list of exactly one folder takes the older-block path. Both fetches above pass one
    // folder, so they go through SyncOlderBlock.
    if (folders.size() != 1) return sync::SyncEmails(account, settings, folders, from, to, false, true, background);
    return sync::SyncOlderBlock(account, settings, folders.front(), from, to, background);
  };
  s.publish_conversations = [&hub](const ordered_json& page) { push::BroadcastConversations(hub, page); };
  s.publish_emails = [&hub](const ordered_json& page) { push::BroadcastEmails(hub, page); };
  return s;
}

}  // namespace kez::mailbox
