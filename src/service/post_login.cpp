// The post-login tasks, each on an owned thread of the background owner.
#include "service/post_login.h"

#include <nlohmann/json.hpp>

#include "jobs/background.h"
#include "push/catalogue.h"
#include "service/key_sync.h"
#include "store/account_settings.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::service {

// Splits what follows a login into periodic wiring and one-off tasks. RewireLoginJobs passes on
// the mail-check interval, or an empty optional when the user has no settings row.
// StartPostLoginWork queues tasks that do not wait for one another; their delays are the only
// ordering between them. Most sleep first and end there if a stop arrives during the pause. The
// tasks hold the background owner and the hub by reference, so both must outlive the threads.
void RewireLoginJobs(jobs::Background& bg, int64_t user) {
  auto settings = store::GetAccountSettingsByKezUserId(user);
  std::optional<int64_t> interval;
  if (settings) {
    interval = settings->CheckForNewEmailInterval;
    const std::string rule(35, '=');
    log::Info("Application settings info:");
    log::Info(rule);
    log::Info("Always encrypt my email messages:", settings->EncryptEmail == 1);
    log::Info("Always sign/verify my email messages:", settings->VerifyEmail == 1);
    log::Info("Enter super-secret email passphrase after:", settings->RememberPassphraseDuration);
    log::Info("Check for new email messages in:", settings->CheckForNewEmailInterval, "minutes");
    log::Info(rule);
  } else {
    log::Info("no application settings for user", user, "; no periodic mail jobs");
  }
  bg.RecreateLoginJobs(interval);
}

void StartPostLoginWork(jobs::Background& bg, push::Hub& hub, int64_t user, const PostLoginWork& work) {
  // Copied because the tasks read their delays after this function has returned, when the caller's
  // `work` may be gone.
  const PostLoginDelays d = work.delays;
  // afterLoginMailFetch
  log::Info("Fetching all emails just after login");
  bg.RunTask([&bg, user, d](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.mail_fetch, stop)) return;
    jobs::EmailRequestEvent r;
    r.UserId = user;
    r.SkipBroadcastAuthenticationFailure = true;
    r.TriggeredBy = "After Login";
    // A refused Put or a stop ends the task here, so IMAP IDLE is not started on an owner that is
    // shutting down.
    if (!bg.Requests().PublishEmailRequest.Put(std::move(r)) || stop.stop_requested()) return;
    bg.StartImapIdle(user);
    jobs::EncryptedEmailRequestEvent e;
    // Read after the delay, so this is whoever is current by then, while the plain mail request
    // above keeps the user captured at login.
    e.UserId = store::GetCurrentKezUserId();
    e.TriggeredBy = "After Login";
    bg.Requests().PublishEncryptedEmailRequest.Put(std::move(e));
  });
  // fetchSupportContact
  bg.RunTask([&bg, d](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.support_contact, stop)) return;
    log::Info("Fetch support contact");
    if (bg.Ops().FetchSingleContact) (void)bg.Ops().FetchSingleContact(supportKezUserId);
  });
  // afterLoginContactRequest
  log::Info("Fetching all contatcs just after login");
  bg.RunTask([&bg, d](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.contact_request, stop)) return;
    bg.Requests().PublishContactRequest.Put(jobs::ContactRequestEvent{store::GetCurrentKezUserId()});
  });
  // versionNoticeAndProviderSync
  bg.RunTask([&bg, user, d, notice = work.InsertVersionUpdateNotification](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.version_notice, stop)) return;
    if (notice) notice(user);
    // The notice may take a while, so the stop is checked again before the provider sync begins.
    if (stop.stop_requested()) return;
    if (bg.Ops().SyncPopularEmailProviders) bg.Ops().SyncPopularEmailProviders();
  });
  // installDeviceAfterLogin
  bg.RunTask([&bg](std::stop_token) {
    // Runs at once and ignores the stop token; an unbound operation is skipped.
    if (bg.Ops().InstallKezUserDevice) bg.Ops().InstallKezUserDevice();
  });
  // checkUidsAfterLogin
  bg.RunTask([&hub, user, d](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.uid_check, stop)) return;
    // The row is loaded after the pause so the check sees its state at that time; a missing row
    // ends the task quietly.
    auto row = store::GetKezUserByKezId(user);
    if (row) CheckUidsNeedSync(hub, *row);
  });
  // checkPrivateKeySyncAfterLogin
  log::Info("Fetching private key sync required");
  bg.RunTask([&hub, d](std::stop_token stop) {
    if (jobs::PauseUnlessStopped(d.private_key_check, stop)) return;
    auto check = CheckPrivateKeySync();
    if (!check.DownloadNeeded) {
      log::Info("don't need private key sync ");
      return;
    }
    log::Info("need private key sync");
    nlohmann::json data;
    data["new_private_key"] = true;
    push::PublishEvent(hub, push::kSyncPrivateKey, data);
  });
}

}  // namespace kez::service
