// Messages stored the way the download stores a fetched message (sync::StoreNewFullMessage, after
// the folder pass made the account's folder), so that a test sees the rows and the files, at the
// paths, that the program gives a real message.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "mime/incoming.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/message_files.h"
#include "sync/body_store.h"
#include "util/files.h"

namespace kez::testing {

// Stores `raw` as the message of IMAP `uid` in the folder; the mail root ("kez_mail_dir") must
// be set. The stored copy; a failure fails the test.
inline store::KezEmail StoreFetched(int64_t account_id, int64_t folder_id, const std::string& raw, uint32_t uid) {
  auto account = store::GetEmailAccountById(account_id);
  auto folder = store::GetEmailFolderById(folder_id);
  EXPECT_TRUE(account && folder);
  if (!account || !folder) return {};
  auto account_dir = store::AccountMailFolder(store::GetEmailDir(*account));
  EXPECT_TRUE(account_dir && MakePrivateDirs(*account_dir));
  auto parsed = mime::ReadEnvelopeRetry(raw);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  if (!parsed) return {};
  store::KezUser user;
  user.KezId = account->EmailAccountKezUserId;
  imap::FetchMessage fetched;
  fetched.uid = uid;
  fetched.flags = std::vector<std::string>{"\\Seen"};
  fetched.sections[""] = raw;
  auto stored = sync::StoreNewFullMessage(user, *account, *folder, fetched, *parsed, raw, "[test] ");
  EXPECT_TRUE(stored && stored->copy.Id > 0) << (stored ? "skipped" : stored.error().message);
  return stored ? stored->copy : store::KezEmail{};
}

}  // namespace kez::testing
