// The header batch download against real Dovecot: one UID FETCH of the pending copies' body
// structures marks encrypted, signed and attachment-carrying messages before any body is fetched.
#include "sync/header_batch.h"

#include <gtest/gtest.h>

#include "integration/sync/imap_account_fixture.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "sync/sync_services.h"

namespace kez::sync {
namespace {

using namespace testing;

const std::string kEncrypted =
    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e1\"\r\n\r\n"
    "--e1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
    "--e1\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
    "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n"
    "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----\r\n--e1--\r\n";
const std::string kSigned =
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"s1\"\r\n\r\n"
    "--s1\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n"
    "--s1\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
    "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\n\r\nwsBc\r\n-----END PGP SIGNATURE-----\r\n--s1--\r\n";
const std::string kAttachment =
    "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n"
    "--m1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
    "--m1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--m1--\r\n";

TEST_F(ImapAccountTest, BodyStructuresMarkPendingMessagesBeforeTheirBodies) {
  store::KezUser user;
  user.KezId = 77;
  ASSERT_TRUE(store::AddKezUser(user));
  auto c = Connect(*special_, "su5");
  ASSERT_TRUE(c);
  auto account = AddAccount(*special_, "su5");
  store::EmailFolder inbox;
  inbox.FullName = inbox.Name = "INBOX";
  inbox.FolderEmailAccountId = static_cast<int>(account.Id);
  inbox.KezUserId = static_cast<int>(kUser);
  ASSERT_TRUE(store::AddEmailFolder(inbox));

  struct Case {
    std::string message_id, mime;
    std::string encrypted_file;
    int signed_, has_attachments;
  };
  const std::vector<Case> cases = {
      {"enc@x", kEncrypted, "encrypted.asc", 0, 0},
      {"sig@x", kSigned, "", 1, 1},
      {"att@x", kAttachment, "", 0, 1},
      {"plain@x", "Content-Type: text/plain\r\n\r\nhello\r\n", "", 0, 0},
  };
  std::vector<int64_t> ids;
  for (const auto& k : cases) {
    auto appended = c->Append("INBOX", {}, std::nullopt, Message("s", k.message_id, k.mime));
    ASSERT_TRUE(appended);
    store::KezEmail copy;
    copy.EmailAccountId = account.Id;
    copy.FolderId = inbox.Id;
    copy.KezUserId = static_cast<int>(kUser);
    copy.MessageId = k.message_id;
    copy.Identifier = "copy-" + k.message_id;
    copy.UniqueIdentifier = std::to_string(appended->uid);
    ASSERT_TRUE(store::AddKezEmail(copy));
    store::KezEmailData data;
    data.EmailAccountId = account.Id;
    data.MessageId = k.message_id;
    data.HasAttachments = 1;  // what a header-only store may have guessed; the structure decides
    ASSERT_TRUE(store::AddKezEmailData(data));
    ids.push_back(copy.Id);
  }
  // The same copy twice is fetched once.
  ids.push_back(ids.front());

  ASSERT_TRUE(ProcessPendingEmailsHeaderBatchDownload(77, account.Id, inbox.Id, ids));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message_id);
    auto data = store::GetKezEmailDataByMessageId(account.Id, k.message_id);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->EncryptedDataFileName, k.encrypted_file);
    EXPECT_EQ(data->IsSigned, k.signed_);
    EXPECT_EQ(data->HasAttachments, k.has_attachments);
    EXPECT_EQ(data->IsDownloaded, 0);
  }
  size_t updates = 0;
  for (auto& [type, data] : push_.Delivered()) updates += type == "EMAIL_UPDATE";
  EXPECT_EQ(updates, cases.size());
  // The structure was read without a body: nothing became \Seen.
  ASSERT_TRUE(c->Select("INBOX", true));
  auto unseen = c->UidSearch(imap::SearchCriteria().Unseen());
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->size(), cases.size());
}

// The structure of a message that is not the copy's never marks the copy's record: a folder made
// again by another client after its pass (its stored UIDs name other messages) is not fetched
// from, and is read again; a UID that holds another message under the numbering kept marks
// nothing. In both, another client's encrypted message stands where the copy's UID points.
TEST_F(ImapAccountTest, BodyStructuresMarkOnlyTheCopysOwnMessage) {
  std::vector<std::string> read_again;
  SyncRequests requests;
  requests.ReadFolderAgain = [&](int64_t, const std::string& folder) { read_again.push_back(folder); };
  SetSyncRequests(std::move(requests));
  auto c = Connect(*special_, "su5");
  ASSERT_TRUE(c);
  auto account = AddAccount(*special_, "su5");
  struct Case {
    const char* name;
    bool made_again;  // deleted and made anew by another client after the folder's pass
    const char* refusal;
  };
  const Case cases[] = {
      {"made again by another client", true, store::kFolderRenumbered},
      {"another message at the copy's UID", false, nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string box = "Batch" + std::to_string(++n);
    const std::string mine = "mine-batch" + std::to_string(n) + "@x";
    ASSERT_TRUE(c->Create(box));
    auto first = c->Append(box, {}, std::nullopt,
                           k.made_again ? Message("s", mine, kAttachment) : Message("s", "theirs@x", kEncrypted));
    ASSERT_TRUE(first);
    store::EmailFolder folder;
    folder.FullName = folder.Name = box;
    folder.FolderEmailAccountId = static_cast<int>(account.Id);
    folder.KezUserId = static_cast<int>(kUser);
    ASSERT_TRUE(store::AddEmailFolder(folder));
    KeepNumbering(folder.Id, first->uid_validity);
    if (k.made_again) {
      auto again = MakeAgain(*c, box, Message("s", "theirs@x", kEncrypted));
      ASSERT_TRUE(again);
      ASSERT_NE(again->uid_validity, first->uid_validity);
    }
    store::KezEmail copy;
    copy.EmailAccountId = account.Id;
    copy.FolderId = folder.Id;
    copy.KezUserId = static_cast<int>(kUser);
    copy.MessageId = mine;
    copy.Identifier = "copy-" + mine;
    copy.UniqueIdentifier = std::to_string(first->uid);
    ASSERT_TRUE(store::AddKezEmail(copy));
    store::KezEmailData data;
    data.EmailAccountId = account.Id;
    data.MessageId = mine;
    ASSERT_TRUE(store::AddKezEmailData(data));

    const Status st = ProcessPendingEmailsHeaderBatchDownload(kUser, account.Id, folder.Id, {copy.Id});
    if (k.refusal) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, k.refusal);
      EXPECT_EQ(read_again, std::vector<std::string>{box});
    } else {
      EXPECT_TRUE(st) << st.error().message;
      EXPECT_TRUE(read_again.empty());
    }
    read_again.clear();
    auto now = store::GetKezEmailDataByMessageId(account.Id, mine);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->EncryptedDataFileName, "") << "another message's structure marked the copy's record";
    EXPECT_EQ(now->HasAttachments, 0);
  }
}

}  // namespace
}  // namespace kez::sync
