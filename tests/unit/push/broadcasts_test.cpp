// The store-reading broadcasts on a real store and a running hub: the exact wire text of each
// event (dictionary keys ascending, records in their field order inside) and what they do when
// what they read is missing.
#include <gtest/gtest.h>

#include <string>

#include "push/broadcasts.h"
#include "store/conversation_list.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"

namespace kez::push {
namespace {

using namespace kez::store;

// The tests hand records or stored rows to a broadcast on the recorder's hub and compare the
// delivered frames as whole strings, so a changed key order, escape or trailing newline fails
// them. SetUp makes one account and two folders for each fixture test, and their ids are written
// into the expected text instead of being assumed. Frames add up over a test, so a second check in
// the same test also sees the frames of the first. The last test needs no store and checks the
// dictionary ordering alone.
class BroadcastsTest : public store::testing::MailStoreTest {
 protected:
  // The base fixture is set up before the builders are used, and the account comes before the
  // folders because they take its id.
  void SetUp() override {
    MailStoreTest::SetUp();
    acct = Account("me@x.org");
    inbox = Folder(acct, "INBOX", "inbox");
    trash = Folder(acct, "Trash", "trash");
  }
  // A fixture folder in its record form, with the mail count given.
  std::string FolderText(int64_t id, const std::string& name, const std::string& type, uint32_t mail_count = 0) {
    // The record is spelled out by hand in its field order, so the expected text does not depend
    // on the serializer under test. The name fills both name and full_name and is inserted
    // unescaped, so pass only names that need no JSON escaping.
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","full_name":")" + name +
           R"(","identifier":"","visible":0,"restricted":0,"folder_email_account_id":)" + std::to_string(acct) +
           R"(,"email_account_server_id":0,"parent_id":0,"parent_name":"","folder_level":0,"last_uid":0,)"
           R"("mail_count":)" + std::to_string(mail_count) + R"(,"unseen":0,"type":0,"extra":"","kez_user_id":7,)"
           R"("ordering":0,"folder_type":")" + type + R"(","delimeter":"","expanded":1})";
  }

  kez::testing::PushRecorder push;
  int64_t acct = 0, inbox = 0, trash = 0;
};

TEST_F(BroadcastsTest, EmailStatusIsAnUpdateOrARemoval) {
  KezEmail e;
  e.Identifier = "copy<1>";
  e.IsRead = 1;
  e.IsFlagged = 0;
  e.UniqueIdentifier = "";  // not on the server yet
  KezEmailData d;
  d.IsSigned = 1;
  d.IsVerified = 0;
  d.HasAttachments = 1;
  d.EncryptedDataFileName = "/mail/x.asc";
  // The first call has no unique identifier and has an encrypted file name, so has_uid is 0 and
  // is_locked is 1. The second call reverses both, which shows that the two flags are derived from
  // whether those strings are empty.
  BroadcastEmailStatusNotification(push.hub(), e, d);
  e.UniqueIdentifier = "42";
  d.EncryptedDataFileName.clear();
  e.IsFlagged = 1;
  BroadcastEmailStatusNotification(push.hub(), e, d);
  // The deleted flag alone turns the same record into a removal, whose data is the bare identifier
  // instead of a dictionary.
  e.IsDeleted = 1;
  BroadcastEmailStatusNotification(push.hub(), e, d);

  EXPECT_EQ(push.DeliveredFrames(),
            (std::vector<std::string>{
                R"({"data":{"has_attachment":1,"has_uid":0,"identifier":"copy\u003c1\u003e","is_flagged":0,)"
                R"("is_locked":1,"is_read":1,"is_signed":1,"is_verified":0},"type":"EMAIL_UPDATE"})"
                "\n",
                R"({"data":{"has_attachment":1,"has_uid":1,"identifier":"copy\u003c1\u003e","is_flagged":1,)"
                R"("is_locked":0,"is_read":1,"is_signed":1,"is_verified":0},"type":"EMAIL_UPDATE"})"
                "\n",
                R"({"data":"copy\u003c1\u003e","type":"EMAIL_REMOVE"})"
                "\n",
            }));
}

TEST_F(BroadcastsTest, ConversationStatusCarriesTheAggregateAndItsFolders) {
  int64_t conv = Conversation(acct, "Chat");
  // One unread message in the inbox and one message in the trash give num_messages 2,
  // num_messages_trashed 1 and is_read 0 for the conversation. Only m1 gets an encrypted file name
  // below, and that is enough for is_locked 1.
  Email(acct, inbox, conv, "m1", 100, "A", "a@x.org", /*read=*/0);
  Email(acct, trash, conv, "m2", 200);
  auto data = *GetKezEmailDataByMessageId(acct, "m1");
  data.EncryptedDataFileName = "/mail/m1.asc";
  ASSERT_TRUE(UpdateKezEmailDataById(data));

  BroadcastEmailConversationStatusNotification(push.hub(), conv);
  // This call must deliver nothing: the check below expects exactly one frame after two
  // broadcasts.
  BroadcastEmailConversationStatusNotification(push.hub(), conv + 100);  // no such conversation
  const std::string folders = "[" + FolderText(inbox, "INBOX", "inbox") + "," + FolderText(trash, "Trash", "trash") + "]";
  EXPECT_EQ(push.DeliveredFrames(),
            (std::vector<std::string>{
                R"({"data":{"folders":)" + folders +
                R"(,"has_attachments":0,"has_uid":1,"identifier":"conv-Chat","is_draft":0,"is_flagged":0,)"
                R"("is_locked":1,"is_read":0,"is_signed":0,"is_verified":0,"num_messages":2,"num_messages_trashed":1},)"
                R"("type":"CONVERSATION_UPDATE"})"
                "\n"}));

  // Without the aggregate the event still goes out, with the identifier and the folders.
  ASSERT_TRUE(db::Exec("DROP TABLE kez_email_data"));
  // The recorder still holds the earlier frame, so the new one is at index 1. The aggregate's
  // fields are left out of it altogether, not sent as zeros.
  BroadcastEmailConversationStatusNotification(push.hub(), conv);
  auto frames = push.DeliveredFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], R"({"data":{"folders":)" + folders + R"(,"identifier":"conv-Chat"},"type":"CONVERSATION_UPDATE"})"
                       "\n");
}

TEST_F(BroadcastsTest, FolderUpdateCountsLiveConversations) {
  // Three conversations of four messages each: the expected count is 3, where counting messages
  // would give at least 12.
  for (const char* subject : {"one", "two", "three"}) {
    int64_t c = Conversation(acct, subject);
    for (int i = 0; i < 4; ++i) Email(acct, inbox, c, std::string(subject) + std::to_string(i), 10 + i);
  }
  // This conversation and the one of the other account below must both stay out of the count. With
  // neither excluded the result would be 5, with just one excluded 4.
  int64_t gone = Conversation(acct, "gone");
  Email(acct, inbox, gone, "gone0", 5);
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_conversations WHERE id = " + std::to_string(gone)));
  int64_t other_acct = Account("other@x.org");
  Email(other_acct, inbox, Conversation(other_acct, "elsewhere"), "e0", 7);

  auto folder = *GetEmailFolderById(inbox);
  // The value 13 differs from the expected 3, so the frame shows that the count was replaced for
  // sending, and the last check shows that the replacement was not written back to the store.
  folder.MailCount = 13;  // the server's message count
  ASSERT_TRUE(UpdateEmailFolderById(folder));
  BroadcastEmailFolderWithConversationTotal(push.hub(), folder, acct);
  EXPECT_EQ(push.DeliveredFrames(),
            (std::vector<std::string>{R"({"data":{"folder":)" + FolderText(inbox, "INBOX", "inbox", 3) +
                                      R"(},"type":"FOLDER_UPDATE"})"
                                      "\n"}));
  EXPECT_EQ(GetEmailFolderById(inbox)->MailCount, 13u) << "the stored row keeps its count";
}

TEST(DictionaryTest, KeysAscendAtEveryDictionaryLevelAndRecordsKeepTheirOrder) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  // The keys are given out of order at both levels. Upper comes out first because the order is by
  // byte value, where capitals precede small letters; zeta stays ahead of alpha because the record
  // keeps insertion order.
  auto payload = Dictionary({{"notification", nlohmann::ordered_json::array({record})},
                             {"meta", Dictionary({{"unread_count", 1}, {"total", 2}})},
                             {"Upper", true}});
  EXPECT_EQ(WireJson(payload),
            R"({"Upper":true,"meta":{"total":2,"unread_count":1},"notification":[{"zeta":1,"alpha":2}]})");
}

}  // namespace
}  // namespace kez::push
