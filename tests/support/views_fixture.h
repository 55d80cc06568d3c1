// A mail store with a logged-in user, body files and the contact table, for the tests of the
// message and conversation views.
#pragma once
#include <fstream>
#include <string>

#include "db/database.h"
#include "store/email_attachment.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "support/mail_store_fixture.h"

namespace kez::store::testing {

class ViewsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The contact lookup joins the friendship table of the contacts module; its columns here.
    ASSERT_TRUE(db::Exec(
        "CREATE TABLE IF NOT EXISTS friendship (id INTEGER PRIMARY KEY, user_id INTEGER, friend_user_id INTEGER, "
        "server_friend_user_id INTEGER, invited_at INTEGER, friendship_expires_at INTEGER, accepted_at INTEGER, "
        "ended_at INTEGER, trust_level TEXT, blocked_at INTEGER, requested_at INTEGER, friendship_status TEXT, "
        "num_mutual_contacts INTEGER)"));
    acct = Account("me@x.org", 7, 1);
    inbox = Folder(acct, "INBOX", "inbox");
    trash = Folder(acct, "Trash", "trash");
    KezUser me;
    me.KezId = 7;
    me.AvatarUrl = "/me.png";
    me.MediumAvatarUrl = "/me-m.png";
    me.AvatarFileName = "me.png";
    ASSERT_TRUE(AddKezUser(me));
    my_user_id = me.Id;
    LogIn(7);
  }
  void LogIn(int kez_id) {
    OauthAccessToken t;
    t.ResourceOwnerId = kez_id;
    SetCurrentOauthAccessToken(t);
  }
  std::string WriteBody(const std::string& name, const std::string& content) {
    auto p = dir_ / "bodies" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Changes the content record of (account, Message-ID) with `edit` and stores it.
  template <class F>
  void EditData(int64_t account, const std::string& message_id, F edit) {
    auto d = GetKezEmailDataByMessageId(account, message_id);
    ASSERT_TRUE(d);
    edit(*d);
    ASSERT_TRUE(UpdateKezEmailDataById(*d));
  }
  // A service user owning a mail account `address`, linked to the logged-in user as a contact.
  void Contact(const std::string& address, int kez_id, const std::string& trust, const std::string& status) {
    KezUser u;
    u.KezId = kez_id;
    u.AvatarUrl = "/c" + std::to_string(kez_id) + ".png";
    u.MediumAvatarUrl = "/c" + std::to_string(kez_id) + "-m.png";
    u.AvatarFileName = "c" + std::to_string(kez_id) + ".png";
    u.KezUserStatus = status;
    ASSERT_TRUE(AddKezUser(u));
    Account(address, kez_id);
    ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id, trust_level) VALUES (?, ?, ?)",
                         {db::V(my_user_id), db::V(u.Id), db::V(trust)}));
  }
  int64_t Attachment(const std::string& message_id, const std::string& name, int64_t email_id = 0,
                     const std::string& path = "", const std::string& cid = "") {
    EmailAttachment a;
    a.MessageId = message_id;
    a.FileName = name;
    a.EmailId = email_id;
    a.AttachmentPath = path;
    a.XAttachmentId = cid;
    EXPECT_TRUE(AddEmailAttachment(a));
    return a.Id;
  }
  // A fixture folder in its record form, with the mail count given.
  std::string FolderText(int64_t id, const std::string& name, const std::string& type, uint32_t mail_count = 0) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","full_name":")" + name +
           R"(","identifier":"","visible":0,"restricted":0,"folder_email_account_id":)" + std::to_string(acct) +
           R"(,"email_account_server_id":0,"parent_id":0,"parent_name":"","folder_level":0,"last_uid":0,)"
           R"("mail_count":)" + std::to_string(mail_count) + R"(,"unseen":0,"type":0,"extra":"","kez_user_id":7,)"
           R"("ordering":0,"folder_type":")" + type + R"(","delimeter":"","expanded":1})";
  }

  int64_t acct = 0, inbox = 0, trash = 0, my_user_id = 0;
};

}  // namespace kez::store::testing
