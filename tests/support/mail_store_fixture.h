// A temporary SQLite store holding the mail tables, with small builders for test rows; shared
// by the tests of the store and of the modules working on it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/database.h"
#include "support/temp_database.h"
#include "db/entity.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/mail_store_tables.h"
#include "store/oauth_access_token.h"

namespace kez::store::testing {

// Gives each test its own database: SetUp opens it, registers the tables and syncs the schema, and
// TearDown drops it. The builders insert rows through the store's own functions, and the ids they
// return feed the next call: an account id goes into Folder and Conversation, and all three ids
// into Email. A failed insert is a non-fatal failure, so the test runs on with whatever id the row
// holds.
class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_db_ = std::make_unique<kez::testing::TempDatabase>("kez-store", "store.sqlite");
    ASSERT_TRUE(temp_db_->opened());
    dir_ = temp_db_->dir();
    // Every table must be registered before SyncSchema below. A failed ASSERT leaves SetUp at
    // once, and GoogleTest then skips the test body but still calls TearDown.
    ASSERT_TRUE(RegisterMailStoreTables());
    ASSERT_TRUE(db::Register(KezUser::Table()));
    ASSERT_TRUE(db::Register(OauthAccessToken::Table()));
    RegisterMoreTables();
    ASSERT_TRUE(db::SyncSchema());
  }
  // Tables of other modules that a test needs; registrations close with the schema sync.
  virtual void RegisterMoreTables() {}
  void TearDown() override {
    ClearOauthAccessToken();
    temp_db_.reset();
  }

  // User 7 is the default in Folder and Email too, so rows built with defaults share one user; a
  // test with another user must pass it to each call.
  int64_t Account(const std::string& address, int kez_user = 7, int primary = 0) {
    EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountKezUserId = kez_user;
    a.EmailAccountIsPrimary = primary;
    EXPECT_TRUE(AddEmailAccount(a));
    return a.Id;
  }
  int64_t Folder(int64_t account, const std::string& full_name, const std::string& type = "unknown",
                 int kez_user = 7, int64_t parent = 0) {
    EmailFolder f;
    f.FolderEmailAccountId = static_cast<int>(account);
    f.FullName = full_name;
    auto slash = full_name.rfind('/');
    // The last path part: "Work/2024" gives "2024", and a name without a slash stays whole. The
    // parent is not derived from the path, so a nested folder needs `parent` passed as well.
    f.Name = slash == std::string::npos ? full_name : full_name.substr(slash + 1);
    f.FolderType = type;
    f.KezUserId = kez_user;
    f.ParentId = parent;
    EXPECT_TRUE(AddEmailFolder(f));
    return f.Id;
  }
  int64_t Conversation(int64_t account, const std::string& subject) {
    KezEmailConversation c;
    c.EmailAccountId = account;
    // Text made from the subject, whereas the field of the same name in Email's rows holds this
    // row's numeric Id.
    c.ConversationID = "conv-" + subject;
    c.Subject = subject;
    c.NumMessages = 1;
    EXPECT_TRUE(AddKezEmailConversation(c));
    return c.Id;
  }
  // One copy in a folder, its link (time raised as needed) and, once per message, its content.
  KezEmail Email(int64_t account, int64_t folder, int64_t conversation, const std::string& message_id, int64_t time,
                 const std::string& from_name = "Sender", const std::string& from_address = "sender@example.org",
                 int read = 1, int kez_user = 7) {
    KezEmail e;
    e.EmailAccountId = account;
    e.FolderId = folder;
    e.ConversationID = conversation;
    e.MessageId = message_id;
    // Message "m1" in folder 5 gets "id-m1-5", so copies of one message in two folders differ.
    e.Identifier = "id-" + message_id + "-" + std::to_string(folder);
    // One counter serves all folders and accounts of a test, starting at "1".
    e.UniqueIdentifier = std::to_string(++uid_);
    e.TimeSent = time;
    e.FromPersonalString = from_name;
    e.FromEmailAddress = from_address;
    e.IsRead = read;
    e.KezUserId = kez_user;
    EXPECT_TRUE(AddKezEmail(e));
    KezEmailConversationFolder link;
    link.EmailAccountId = account;
    link.ConversationID = conversation;
    link.FolderId = folder;
    link.LatestTimeSent = time;
    EXPECT_TRUE(CreateOrUpdateKezEmailConversationFolder(link));
    // A second copy in the same account finds the content row and adds none; another account gets
    // its own.
    if (!GetKezEmailDataByMessageId(account, message_id)) {
      KezEmailData d;
      d.EmailAccountId = account;
      d.MessageId = message_id;
      d.KezUserId = kez_user;
      EXPECT_TRUE(AddKezEmailData(d));
    }
    return e;
  }
  int64_t Count(const std::string& sql) {
    auto t = db::QueryTotal(sql);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    // A failed query gives -1, distinct from a true count of 0.
    return t ? *t : -1;
  }

  std::unique_ptr<kez::testing::TempDatabase> temp_db_;
  std::filesystem::path dir_;
  int uid_ = 0;
};

}  // namespace kez::store::testing
