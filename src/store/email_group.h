// Operations over every stored copy of one message (its group: same account, user and
// Message-ID), flag reconciliation, moves of a copy into another folder and message-list pages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/entity.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/user_contact.h"
#include "util/result.h"

namespace kez::store {

void MarkEmailGroupReadUnread(int64_t account_id, int64_t user_id, const std::string& message_id, int read);
void MarkEmailGroupFlaggedUnflagged(int64_t account_id, int64_t user_id, const std::string& message_id, int flagged);
void MarkEmailGroupAsDraft(int64_t account_id, int64_t user_id, const std::string& message_id, int draft);
void UpdateEmailGroupFlags(const KezEmail& e);
void MarkEmailGroupIsVerified(int64_t account_id, int64_t user_id, const std::string& message_id);

std::vector<KezEmail> GetFolderEmails(int64_t user_id, int64_t folder_id);
Result<std::vector<nlohmann::ordered_json>> GetAllFormattedKezEmail(const db::ListQuery& q, const EmailFolder& folder);
void UpdateKezEmailFlags(int64_t account_id, int64_t folder_id, int64_t user_id, int read, int flagged,
                         uint32_t uid);
void DeleteKezEmailsWithUid(const std::vector<KezEmail>& emails, const std::string& mail_dir_name);
Status CloneEmailToNewFolder(KezEmail& e, const EmailFolder& destination);

// The user's secure contact (local user row id) whose service account owns a mail account with
// exactly this address; none when there is no such contact or the query fails.
std::optional<UserContact> GetEmailSenderDetails(int64_t local_user_id, const std::string& sender_address);

}  // namespace kez::store
