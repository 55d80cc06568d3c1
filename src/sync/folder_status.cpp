// Folder status counts read by UID SEARCH and the refresh of the stored counts.
#include "sync/folder_status.h"

#include <nlohmann/json.hpp>

#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/email_folder.h"
#include "sync/folder_discovery.h"
#include "sync/folder_sync_context.h"
#include "util/log.h"

namespace kez::sync {
namespace {

// Stores the counts when they changed and pushes the folder; false when nothing changed.
bool StoreCounts(const store::EmailAccount& account, store::EmailFolder row, const FolderCounts& counts) {
  // Compared with the caller's snapshot: a row at 10 and 2 against counts of 10 and 3 goes on to
  // be written and pushed.
  if (row.MailCount == counts.mail_count && row.Unseen == counts.unseen) return false;
  // `row` was read before the server was asked: the counts alone go on the row, and the folder
  // is pushed as it now is.
  (void)store::SetEmailFolderCounts(row.Id, counts.mail_count, counts.unseen);
  if (auto now = store::GetEmailFolderById(row.Id)) row = std::move(*now);
  // Set again because the row may still be the old snapshot when the second read finds nothing,
  // and the result of the write is not checked.
  row.MailCount = counts.mail_count;
  row.Unseen = counts.unseen;
  auto ctx = GetFolderSyncContext();
  // Without a hub the counts are stored all the same, so the result stays true.
  if (!ctx->hub) return true;
  if (account.ConversationViewEnabled) {
    push::BroadcastEmailFolderWithConversationTotal(*ctx->hub, row, account.Id);
  } else {
    push::PublishEvent(*ctx->hub, push::kFolderUpdate, push::Dictionary({{"folder", store::ToJson(row)}}));
  }
  return true;
}

}  // namespace

Result<FolderCounts> GrabFolderStatus(const store::EmailAccount& account_arg, const std::string& full_name) {
  const std::string prefix = "GrabFolderStatus[" + account_arg.EmailAccountEmail + "] " + full_name;
  auto account = store::GetEmailAccountById(account_arg.Id);
  // The account is read again by id, so one disabled or removed since the caller loaded it is
  // refused before a connection is borrowed.
  if (!account || account->EmailAccountEnabled == 0) return Fail(ErrorKind::Invalid, kEmailAccountNotEnabled);
  auto conn = accounts::BorrowImapConnection(account->Id, prefix + " ");
  if (!conn) {
    log::Error(prefix, "GetImapConnection error", conn.error().message);
    return Fail(conn.error());
  }
  // UID SEARCH works on the selected mailbox, so both searches below depend on this step.
  if (auto sel = (*conn)->Select(full_name, true); !sel) {
    log::Error(prefix, "Folder selection error", sel.error().message);
    return Fail(sel.error());
  }
  auto live = (*conn)->UidSearch(imap::SearchCriteria().NotDeleted());
  if (!live) {
    log::Error(prefix, "not deleted search error", live.error().message);
    return Fail(live.error());
  }
  // A separate search over the whole mailbox: a message with \Deleted but without \Seen is left
  // out of mail_count and still counted here.
  auto unseen = (*conn)->UidSearch(imap::SearchCriteria().Unseen());
  if (!unseen) {
    log::Error(prefix, "unseen search error", unseen.error().message);
    return Fail(unseen.error());
  }
  return FolderCounts{static_cast<uint32_t>(live->size()), static_cast<uint32_t>(unseen->size())};
}

// Fails only when the account is missing or disabled; errors of single folders and of the light
// sync are not passed to the caller.
Status RefreshFolderCounts(const store::EmailAccount& account_arg, const store::EmailSettings& settings,
                           const std::string& identifier, bool allow_light_sync) {
  auto account = store::GetEmailAccountById(account_arg.Id);
  if (!account || account->EmailAccountEnabled == 0) return Fail(ErrorKind::Invalid, kEmailAccountNotEnabled);
  auto rows = store::GetAllEmailFolders(account->EmailAccountKezUserId, account->Id, identifier);
  // A failed read of the rows counts as none, just like an empty list. Rows that are all
  // restricted do not, so they start no light sync.
  const bool none = !rows || rows->empty();
  if (!none) {
    for (const auto& row : *rows) {
      if (row.Restricted == 1) continue;
      auto counts = GrabFolderStatus(*account, row.FullName);
      if (!counts) {
        log::Error("SyncFoldersStatusByImapSearch GrabFolderStatus error", counts.error().message);
        // One unreadable folder keeps its stored counts and does not stop the others.
        continue;
      }
      StoreCounts(*account, row, *counts);
    }
  }
  if (none && allow_light_sync) (void)JustSyncFolders(*account, settings);
  return Ok();
}

Status SyncFoldersStatusByImapSearch(const store::EmailAccount& account, const store::EmailSettings& settings,
                                     const std::string& identifier) {
  return RefreshFolderCounts(account, settings, identifier, true);
}

// Does not check the account itself: GrabFolderStatus does so for each folder, so an account
// disabled midway makes the remaining folders log the error and be skipped. Unlike
// RefreshFolderCounts, it never starts a folder sync.
void UpdateFolderCounts(const store::EmailAccount& account, const std::string& prefix, const std::string& error_text) {
  auto rows = store::GetAllEmailFolders(account.EmailAccountKezUserId, account.Id, "");
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.Restricted == 1) continue;
    auto counts = GrabFolderStatus(account, row.FullName);
    if (!counts) {
      log::Info(prefix, error_text, counts.error().message);
      continue;
    }
    log::Info(prefix, row.FullName, "unseen", counts->unseen);
    log::Info(prefix, row.FullName, "mailCount", counts->mail_count);
    // Called even for unchanged counts, since StoreCounts itself decides whether there is anything
    // to write or push.
    StoreCounts(account, row, *counts);
  }
}

}  // namespace kez::sync
