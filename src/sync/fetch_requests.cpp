// Fetch entries: account selection, the login check with its push, and the hand-over to folder
// discovery, the download pass or the folder-status refresh.
#include "sync/fetch_requests.h"

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/folder_names.h"
#include "push/catalogue.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_email.h"
#include "store/oauth_access_token.h"
#include "sync/download_pass.h"
#include "sync/folder_discovery.h"
#include "sync/folder_status.h"
#include "sync/folder_sync_context.h"
#include "sync/interrupted_passes.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

std::vector<store::EmailAccount> SelectAccounts(int64_t user_id, int64_t account_id, bool primary_first) {
  db::ListQuery q;
  q.filter = {{"EmailAccountKezUserId", db::V(std::to_string(user_id))}, {"EmailAccountEnabled", db::V("1")}};
  if (account_id > 0) q.filter.emplace_back("Id", db::V(std::to_string(account_id)));
  if (primary_first) {
    q.sortby = {"EmailAccountIsPrimary"};
    q.order = {"desc"};
  }
  q.limit = -1;
  auto rows = store::GetAllEmailAccount(q);
  if (!rows) {
    log::Error("email accounts not read:", rows.error().message);
    return {};
  }
  return std::move(*rows);
}

void PushAuthenticationFailed(const store::EmailAccount& account) {
  auto ctx = GetFolderSyncContext();
  if (!ctx->hub) return;
  push::PublishEvent(*ctx->hub, push::kEmailAuthenticationFailed,
                     push::Dictionary({{"success", false},
                                       {"email_account_id", account.Id},
                                       {"email_address", account.EmailAccountEmail},
                                       {"use_oauth", false}}));
}

// Calls `work` for each selected account that has settings and can log in; `refused` for those
// whose settings cannot.
template <class Work, class Refused>
void ForEachAccount(const std::vector<store::EmailAccount>& accounts, Work&& work, Refused&& refused) {
  for (const auto& account : accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated == 1) work(account, *settings);
    else refused(account);
  }
}

Status RunSyncEmails(const store::EmailAccount& account, const store::EmailSettings& settings,
                     const std::vector<store::EmailFolder>& folders, bool prefetch_next, bool headers_only) {
  // Both range arguments 0: the newest page of each folder.
  return SyncEmails(account, settings, folders, 0, 0, prefetch_next, headers_only, false);
}

}  // namespace

void FetchAllEmails(int64_t user_id, int64_t account_id, const std::string& folder_identifier) {
  ForEachAccount(
      SelectAccounts(user_id, account_id, true),
      [&](const store::EmailAccount& account, const store::EmailSettings& settings) {
        log::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
        auto folders = store::GetAllEmailFolders(user_id, account.Id, folder_identifier);
        const size_t n = folders ? folders->size() : 0;
        log::Info("FetchAllEmails folder count", n);
        if (n == 0) {
          log::Info("skipping SyncEmails");
          return;
        }
        (void)RunSyncEmails(account, settings, *folders, false, false);
      },
      PushAuthenticationFailed);
}

void FetchAllEmailFolders(int64_t user_id, bool fetch_emails, bool fetch_headers_only,
                          bool skip_broadcast_authentication_failure) {
  log::Info("FetchAllEmailFolders.Exec skipBroadcastAuthenticationFailure", skip_broadcast_authentication_failure);
  bool skip = skip_broadcast_authentication_failure;
  ForEachAccount(
      SelectAccounts(user_id, 0, true),
      [&](const store::EmailAccount& account, const store::EmailSettings& settings) {
        (void)SyncFolders(account, settings, fetch_emails, false, fetch_headers_only, false, 0);
        // Passes a lost connection cut off wait here for an account that no IDLE watcher serves
        // (a server without IDLE, or a watcher that could not start): the check of every
        // account (the periodic one too) runs them.
        RunInterruptedPasses(account, settings, TakeInterruptedPasses(account.Id));
      },
      [&](const store::EmailAccount& account) {
        // One call tells the web application about one account at most.
        if (!skip) PushAuthenticationFailed(account);
        skip = true;
      });
}

void FetchAllEmailFoldersForEmailAccount(int64_t user_id, int64_t account_id, bool fetch_emails,
                                         bool prefetch_next_emails, bool start_imap_idle) {
  log::Info("FetchAllEmailFoldersForEmailAccount.Exec", "kezUserId", user_id, "emailAccountId", account_id,
            "fetchEmails", fetch_emails, "prefetchNextEmails", prefetch_next_emails, "startImaplIdle", start_imap_idle);
  ForEachAccount(
      SelectAccounts(user_id, account_id, false),
      [&](const store::EmailAccount& account, const store::EmailSettings& settings) {
        (void)SyncFolders(account, settings, fetch_emails, prefetch_next_emails, false, start_imap_idle, 0);
      },
      PushAuthenticationFailed);
}

void FetchAllEmailFoldersStatus(int64_t user_id, int64_t account_id, const std::string& folder_identifier) {
  log::Info("FetchAllEmailFoldersStatus[" + folder_identifier + "]");
  ForEachAccount(
      SelectAccounts(user_id, account_id, true),
      [&](const store::EmailAccount& account, const store::EmailSettings& settings) {
        (void)SyncFoldersStatusByImapSearch(account, settings, folder_identifier);
      },
      PushAuthenticationFailed);
}

void FetchFolderInBackground(int64_t account_id, int64_t settings_id, int64_t folder_id, bool prefetch_next_emails,
                             bool fetch_headers_only, bool start_imap_idle) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account || account->EmailAccountEnabled != 1) return;
  auto settings = store::GetEmailSettingsById(settings_id);
  if (!settings) return;
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) return;
  // The shown name is cut at its blanks: a mailbox "INBOX " is shown so and is not the inbox.
  if (accounts::IsInboxFolder(folder->Name) &&
      accounts::IsInboxFolder(accounts::OwnFolderName(folder->FullName, folder->Delimeter))) {
    (void)RunSyncEmails(*account, *settings, {*folder}, prefetch_next_emails, fetch_headers_only);
    if (start_imap_idle) {
      log::Info("startImaplIdle after authorization.", settings->IncomingUsername);
      auto ctx = GetFolderSyncContext();
      // The watcher lives on in the IDLE registry; starting it is quick and needs no thread here.
      if (ctx->StartImapIdleFolder) ctx->StartImapIdleFolder(*account, *settings, *folder);
    }
    return;
  }
  const int64_t user = store::GetCurrentKezUserId();
  auto stored = store::GetAllKezEmailTotal({{"FolderId", db::V(folder->Id)}, {"KezUserId", db::V(user)}});
  if (!stored || *stored < 1) return;
  (void)RunSyncEmails(*account, *settings, {*folder}, false, fetch_headers_only);
}

}  // namespace kez::sync
