// The whole-store clean-ups of mail accounts: the local clean-up after the service reports the
// user's account deleted, and the one-time wipe of the local mail store with its migration.
#pragma once
#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace kez::jobs {
class Scheduler;
class TaskQueue;
}  // namespace kez::jobs

namespace kez::accounts {

// The scheduler entries of the periodic jobs that run for a logged-in user.
inline constexpr const char* kPeriodicJobNames[] = {"EmailsTask", "EncryptedEmailsTask", "ContactsTask",
                                                    "NotificationsTask", "DeviceNotificationsTask"};

// Removes the user (service id) with every row that depends on it and the login tokens, takes
// the periodic jobs off `cron`, stops `cron` when it runs (waiting for its running firings, so
// none leaves a row behind) and then deletes every job row of `queue`. Each step logs its own
// failure; a missing user is logged and changes nothing. The current login record stays (the
// handlers drop the web session).
void ProcessAccountDeletion(int64_t kez_user_id, jobs::Scheduler& cron, jobs::TaskQueue& queue);

// One-time reset of the local mail store: messages, recipients, attachments and folders go,
// accounts lose their logins, every login token goes and the mail root (with everything below
// it) is emptied; the mail is downloaded again afterwards. Accounts, their settings, users, keys
// and conversations stay. Each step logs its outcome and the next runs in every case.
void WipeOutEmailAccountData(const std::filesystem::path& mail_root);
// Wipes the mail store of a store last run by a version before 2.1.1.
Status MigrateToEmailConversation(const std::filesystem::path& mail_root);

}  // namespace kez::accounts
