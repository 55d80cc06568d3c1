// The user clean-up after an account deletion, the mail-store wipe and the migration behind it.
#include "accounts/account_cleanup.h"

#include <filesystem>

#include "db/database.h"
#include "db/value.h"
#include "jobs/scheduler.h"
#include "jobs/task.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/files.h"
#include "util/log.h"
#include "util/version.h"

namespace kez::accounts {
namespace {

void WipeStep(const char* sql, const char* fail_text, const char* ok_text) {
  auto r = db::Exec(sql);
  if (!r) log::Error(fail_text, r.error().message);
  else log::Info(*r, ok_text);
}

}  // namespace

void ProcessAccountDeletion(int64_t kez_user_id, jobs::Scheduler& cron, jobs::TaskQueue& queue) {
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!user) {
    log::Error("Kez user ", kez_user_id, "does not exist");
    return;
  }
  if (auto s = store::DeleteKezUser(user->Id); !s) log::Error("ProcessAccountDeletion", s.error().message);
  store::AfterDeleteKezUser(user->Id, user->KezId);
  if (auto s = store::DeleteAllOautAccessTokens(); !s) log::Error("ProcessAccountDeletion", s.error().message);
  for (const char* name : kPeriodicJobNames) cron.Remove(name);
  // Stopped before the rows go: a firing still running would otherwise leave the row of its
  // next run behind the delete.
  if (cron.Running()) cron.Stop();
  queue.RemoveAllBackgroundTasks();
}

void WipeOutEmailAccountData(const std::filesystem::path& mail_root) {
  log::Info("WipeOutEmailAccountData", "started");
  WipeStep("DROP TABLE IF EXISTS recipient_email", "recipient_email drop error", "recipient_email table dropped");
  WipeStep("DELETE FROM email_attachment", "email_attachment deletion error", "email_attachment rows deleted");
  WipeStep("DROP TABLE IF EXISTS email", "email table drop error", "email table dropped");
  WipeStep("DELETE FROM folder", "folder deletion error", "folder rows deleted");
  // A later download must start clean: content records and folder links would otherwise
  // point at copies and folders that no longer exist.
  WipeStep("DELETE FROM kez_email_data", "kez_email_data deletion error", "kez_email_data rows deleted");
  WipeStep("DELETE FROM body_preview", "body_preview deletion error", "body_preview rows deleted");
  WipeStep("DELETE FROM safe_body", "safe_body deletion error", "safe_body rows deleted");
  WipeStep("DELETE FROM kez_email_conversation_folders", "kez_email_conversation_folders deletion error",
           "kez_email_conversation_folders rows deleted");
  WipeStep("UPDATE email_settings SET is_authenticated = 0, access_token='', refresh_token=''",
           "email_settings reset error", "email_settings rows updated");
  if (auto s = store::DeleteAllOautAccessTokens(); !s) log::Error("WipeOutEmailAccountData", s.error().message);
  store::ClearOauthAccessToken();
  auto root = mail_root.lexically_normal();
  log::Info("mailDir", root.string());
  // An unset root would name the working folder; nothing is removed then.
  if (root.empty() || root == "." || root == root.root_path()) {
    log::Error("mail directory remove error", "mail root is not set");
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) log::Error("mail directory remove error", ec.message());
    else if (auto s = MakePrivateDirs(root); !s) log::Error("mail directory create error", s.error().message);
  }
  if (auto s = db::SyncSchema(); !s) log::Error("RunSyncdb error:", s.error().message);
  log::Info("WipeOutEmailAccountData", "completed");
}

Status MigrateToEmailConversation(const std::filesystem::path& mail_root) {
  // A store without a version row (or table) has never run a release: nothing to migrate.
  auto raw = db::QueryRaw("SELECT app_version FROM version LIMIT 1");
  if (!raw || raw->rows.empty()) return Ok();
  auto stored = kez::ParseVersion(db::ToText(raw->rows.front().front()));
  if (!stored) return Fail(stored.error());
  auto target = KEZ_TRY(kez::ParseVersion("2.1.1"));
  if (kez::CompareVersions(*stored, target) < 0) {
    log::Info("Migrate to conversation changes");
    WipeOutEmailAccountData(mail_root);
  }
  return Ok();
}

}  // namespace kez::accounts
