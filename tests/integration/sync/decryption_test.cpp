// Decryption of incoming mail for display with messages made at test time by gpg: to the active
// key and to an older one, signed by a known sender or by someone else, and a password
// envelope; the data row's flags, the attachment rows and the private folder of the parts.
#include "sync/decryption.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "store/email_account.h"
#include "store/email_attachment.h"
#include "store/kez_email.h"
#include "store/message_files.h"
#include "store/kez_user.h"
#include "support/mail_store_fixture.h"
#include "support/tool_runner.h"
#include "util/files.h"
#include "integration/sync/decryption_fixture.h"

namespace kez::sync {
namespace {

using namespace kez::sync::testing;
namespace fs = std::filesystem;
using kez::testing::Proc;

// Opens gpg-made messages through DownloadEncryptedEmail and compares the result with what is left
// behind: flags in the data row, attachment rows and files in the parts folder. Each test stores
// its messages through the fixture, opens them with a passphrase and a source of sender keys, and
// then reads the store again instead of relying on the row it passed in. Beyond successful
// openings, the tests cover repeated and failed ones, a deleted copy, leftover staging folders and
// the re-keying of attachment rows.
TEST_F(DecryptionTest, DecryptsWithEitherKeyAndRecordsSignatureFlags) {
  // The two "before" flags are written to the data row ahead of the opening and the two "expect"
  // flags are read back after it, so a case can tell a flag that was kept from one that was set.
  struct Case {
    const char* name;
    std::string to, signer, from;
    bool password_envelope;
    bool skip_verification;
    int verified_before, signed_before;
    int expect_signed, expect_verified;
  };
  // Signed means a signature was found, verified that it matched the sender's key. Bob signing as
  // Alice gives 1 and 0. With verification skipped, verified stays at its earlier 1 while signed
  // still goes from 0 to 1. In the signed envelope case verified falls from 1 to 0, although Alice
  // is known and did sign the password part.
  const std::vector<Case> cases = {
      {"to the active key, unsigned", "me@example.org", "", "alice@example.org", false, false, 0, 0, 0, 0},
      {"to an older key", "me.old@example.org", "", "alice@example.org", false, false, 0, 0, 0, 0},
      {"signed by the known sender", "me@example.org", "alice@example.org", "alice@example.org", false, false, 0, 0,
       1, 1},
      {"signed by someone else under the sender's name", "me@example.org", "bob@example.org", "alice@example.org",
       false, false, 0, 0, 1, 0},
      {"signed, sender unknown and not in the directory", "me@example.org", "alice@example.org", "carol@example.org",
       false, false, 0, 0, 1, 0},
      {"verification skipped keeps the stored verdict", "me@example.org", "bob@example.org", "alice@example.org",
       false, true, 1, 0, 1, 1},
      {"password envelope, password part signed", "me@example.org", "alice@example.org", "alice@example.org", true,
       false, 1, 1, 1, 0},
      {"password envelope, unsigned password part", "me.old@example.org", "", "alice@example.org", true, false, 0, 0,
       0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message_id = "m" + std::to_string(++n) + "@x";
    store::KezEmailData data;
    // Two layers: the content is locked with a password, and that password is what gpg encrypts to
    // the owner. Recipient and signer of the case therefore apply to the password part, not to the
    // content.
    if (c.password_envelope) {
      auto envelope = crypto::EncryptStringToArmor(kInner, "envelope password");
      ASSERT_TRUE(envelope);
      data = Message(message_id, c.from, *envelope, Encrypt(c.to, c.signer, "envelope password"));
    } else {
      data = Message(message_id, c.from, Encrypt(c.to, c.signer, kInner));
    }
    // Stored before the opening, so the row and the struct passed in start from the same flags.
    data.IsVerified = c.verified_before;
    data.IsSigned = c.signed_before;
    ASSERT_TRUE(store::UpdateKezEmailDataById(data));

    auto shown = DownloadEncryptedEmail(data, "pass", c.skip_verification, sources_);
    ASSERT_TRUE(shown) << shown.error().message;
    // The plain text part comes back as HTML, its line break turned into a br tag.
    EXPECT_NE(shown->body.find("Hello me,<br>"), std::string::npos) << shown->body;
    // The protected content has no subject header, and the outer "protected" is not handed back in
    // its place.
    EXPECT_EQ(shown->subject, "");

    auto stored = store::GetKezEmailDataByMessageId(account_, message_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IsSigned, c.expect_signed);
    EXPECT_EQ(stored->IsVerified, c.expect_verified);
    EXPECT_EQ(stored->IsDownloaded, 1);
    EXPECT_EQ(stored->HasAttachments, 1);

    auto rows = Attachments(message_id);
    // Of the two inner parts only notes.txt gets a row; the text part is the body.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "notes.txt");
    // Owned by the message's copy, as the rows of every other writer are.
    EXPECT_EQ(rows[0].EmailId, store::GetKezEmailByMessageId(account_, message_id)->Id);
    EXPECT_EQ(rows[0].KezUserId, kOwner);
    const fs::path file = rows[0].AttachmentPath;
    auto parts_dir = DecryptedPartsDir(data);
    ASSERT_TRUE(parts_dir);
    EXPECT_EQ(file.parent_path(), *parts_dir);
    // The folder worked out from the data row must equal the one built from the account's folder
    // and the message's Identifier, or code using one way would miss files written by the other.
    EXPECT_EQ(*parts_dir, *store::DecryptedPartsDir(store::GetEmailDir(*store::GetEmailAccountById(account_)),
                                                    stored->Identifier));
    // Decrypted content is readable by its owner alone, and the folder above is closed as well,
    // because staging folders are made there too.
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(*parts_dir), 0700u);
    EXPECT_EQ(Mode(parts_dir->parent_path()), 0700u);
    auto content = ReadFile(file);
    ASSERT_TRUE(content);
    // Compares just the 12 characters of "secret notes", so a line break kept at the end of the
    // part does not matter.
    EXPECT_EQ(content->substr(0, 12), "secret notes");
  }
  // The shared temporary folder holds the test's database and nothing else.
  for (auto& e : fs::recursive_directory_iterator(tmp_)) {
    if (!e.is_regular_file()) continue;
    // A prefix test, since SQLite may keep side files next to the database, such as
    // store.sqlite-wal. A decrypted part or a gpg work file left here would fail it.
    EXPECT_TRUE(e.path().filename().string().starts_with("store.sqlite")) << e.path();
  }
}

// Opens one message several times, so each step starts from what the last one left: a second
// success replaces the set, a failure leaves it alone, and content without attachments empties it.
TEST_F(DecryptionTest, RepeatedDisplayReplacesPartsAndRows) {
  auto data = Message("again@x", "alice@example.org", Encrypt("me@example.org", "", kInner));
  const fs::path parts_dir = *DecryptedPartsDir(data);
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  const std::string first = Attachments("again@x").at(0).AttachmentPath;
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  auto rows = Attachments("again@x");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(fs::exists(rows[0].AttachmentPath)) << "the kept part is the one its row names";
  EXPECT_EQ(FilesUnder(parts_dir), 1u) << "the second display replaced the first one's files";
  // Counting from the parent also catches a staging folder left beside the parts, which the count
  // before would not see.
  EXPECT_EQ(FilesUnder(parts_dir.parent_path()), 1u) << "and left no set of its own beside them";
  // The second opening may reuse the file name; then the old path is the new file and has to
  // exist.
  if (first != rows[0].AttachmentPath) {
    EXPECT_FALSE(fs::exists(first)) << "the first opening's part is gone";
  }

  // A failed opening leaves the kept parts and their rows as they were.
  ASSERT_FALSE(DownloadEncryptedEmail(data, "wrong", false, sources_));
  EXPECT_EQ(Attachments("again@x").at(0).AttachmentPath, rows[0].AttachmentPath);
  EXPECT_TRUE(fs::exists(rows[0].AttachmentPath));

  // The message now decrypts to a text without parts: the earlier rows and files go.
  WriteFile(data.EncryptedDataFileName, Encrypt("me@example.org", "", kInnerWithoutParts));
  // The encrypted file was overwritten in place, so the same data row now leads to other content.
  auto shown = DownloadEncryptedEmail(data, "pass", false, sources_);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("<p>just a note</p>"), std::string::npos) << shown->body;
  EXPECT_TRUE(Attachments("again@x").empty());
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "again@x")->HasAttachments, 0);

  // Zero files, but the parent folder itself is still expected, as the count throws on a missing
  // one.
  EXPECT_EQ(FilesUnder(parts_dir.parent_path()), 0u) << "the earlier parts went with their rows";
}

TEST_F(DecryptionTest, ServiceSourcesFindAKnownSenderLocally) {
  // Alice is a friend of the owner with a mail account of her address; her stored public key
  // verifies without asking the service.
  ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS friendship (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "user_id INTEGER NOT NULL DEFAULT 0, friend_user_id INTEGER NOT NULL DEFAULT 0)"));
  // The link uses the users' row ids, not the KezId values 7 and 20.
  ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (" + std::to_string(owner_.Id) + ", " +
                       std::to_string(alice_.Id) + ")"));
  Account("alice@example.org", kAlice);
  auto signed_by_alice = Message("svc1@x", "alice@example.org", Encrypt("me@example.org", "alice@example.org", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(signed_by_alice, "pass", false, ServiceSenderKeySources()));
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc1@x")->IsVerified, 1);
  // Bob's signature under Alice's address is checked against Alice's key, so it counts as signed
  // but not as verified.
  auto signed_by_bob = Message("svc2@x", "alice@example.org", Encrypt("me@example.org", "bob@example.org", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(signed_by_bob, "pass", false, ServiceSenderKeySources()));
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc2@x")->IsVerified, 0);
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc2@x")->IsSigned, 1);
}

TEST_F(DecryptionTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string passphrase;
    std::string encrypted;        // "" = the file is missing
    bool drop_private_keys;
    std::string error_contains;
  };
  const std::string to_me = Encrypt("me@example.org", "", kInner);
  // An empty error_contains leaves the message unchecked. The case that drops the private keys
  // must stay last, because the deleted rows are not put back for cases after it.
  const std::vector<Case> cases = {
      {"wrong passphrase", "wrong", to_me, false, ""},
      {"no key of the user can decrypt", "pass", Encrypt("me.other@example.org", "", kInner), false, ""},
      {"encrypted part missing", "pass", "", false, ""},
      {"no private key", "pass", to_me, true, "No private key exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message_id = "f" + std::to_string(++n) + "@x";
    auto data = Message(message_id, "alice@example.org", c.encrypted);
    // Only the file goes; the data row still names it, so the opening fails on reading.
    if (c.encrypted.empty()) fs::remove(data.EncryptedDataFileName);
    if (c.drop_private_keys) {
      ASSERT_TRUE(db::Exec("DELETE FROM pgp_key WHERE key_type = 'private'"));
    }
    // Taken after the case is set up, so the comparison below shows changes made by the opening
    // alone.
    auto before = *store::GetKezEmailDataByMessageId(account_, message_id);
    const size_t rows_before = Attachments(message_id).size();
    auto shown = DownloadEncryptedEmail(data, c.passphrase, false, sources_);
    ASSERT_FALSE(shown);
    if (!c.error_contains.empty()) {
      // The whole message has to match, not just a part of it.
      EXPECT_EQ(shown.error().message, c.error_contains);
    }
    auto after = *store::GetKezEmailDataByMessageId(account_, message_id);
    EXPECT_EQ(after.IsDownloaded, before.IsDownloaded);
    EXPECT_EQ(after.IsVerified, before.IsVerified);
    EXPECT_EQ(after.HasAttachments, before.HasAttachments);
    EXPECT_EQ(Attachments(message_id).size(), rows_before);
    auto parts_dir = DecryptedPartsDir(data);
    ASSERT_TRUE(parts_dir);
    // Looking at the parent covers the parts folder and a staging folder beside it in one check.
    EXPECT_FALSE(fs::exists(parts_dir->parent_path())) << "no decrypted part was written";
  }
}

// The last copy went while the message was being decrypted: nothing is written for it.
TEST_F(DecryptionTest, AnOpeningOfAMessageWithoutCopyWritesNothing) {
  auto data = Message("gone@x", "alice@example.org", Encrypt("me@example.org", "", kInner));
  auto copy = store::GetKezEmailByMessageId(account_, "gone@x");
  ASSERT_TRUE(copy);
  // Removes the message's row in its folder but not the content record, which is read again below
  // to show that its flag did not change.
  ASSERT_TRUE(store::DeleteKezEmail(*copy));
  auto shown = DownloadEncryptedEmail(data, "pass", false, sources_);
  ASSERT_FALSE(shown);
  // The passphrase and key are right here, so the error must be about the missing message and not
  // about decryption.
  EXPECT_EQ(shown.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(Attachments("gone@x").empty());
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "gone@x")->IsDownloaded, data.IsDownloaded);
  EXPECT_FALSE(fs::exists(*DecryptedPartsDir(data)));
}

// What an opening that a stop cut short left beside the parts goes at the next start; the kept
// parts stay.
TEST_F(DecryptionTest, StartUpClearsInterruptedOpenings) {
  auto data = Message("cut@x", "alice@example.org", Encrypt("me@example.org", "", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  const fs::path kept = *DecryptedPartsDir(data);
  const std::string account_dir = store::GetEmailDir(*store::GetEmailAccountById(account_));
  const fs::path staging = *store::DecryptionStagingDir(account_dir, data.Identifier);
  // Both folders share a parent, so the clearing has to tell them apart by more than their place.
  EXPECT_EQ(staging.parent_path(), kept.parent_path());
  // A copy of the kept parts plays the interrupted opening, so both folders hold the same single
  // file and only the staging one may go.
  fs::copy(kept, staging, fs::copy_options::recursive);
  ASSERT_EQ(FilesUnder(staging), 1u);
  // Gets the folder above the account's mail folder, not the staging path, so it must find the
  // leftover by itself.
  ClearInterruptedOpenings(store::AccountMailFolder(account_dir)->parent_path());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(FilesUnder(kept), 1u);
  EXPECT_TRUE(fs::exists(Attachments("cut@x").at(0).AttachmentPath));
}

// Rows that earlier versions stored under the content record's id get their copy's id; rows of
// the download and rows already re-keyed stay as they are.
TEST_F(DecryptionTest, RowsOfEarlierOpeningsAreKeyedByTheirCopy) {
  // A message in two folders first, so that message row ids and content record ids differ.
  const std::string twice = "From: <alice@example.org>\r\nTo: <me@example.org>\r\nSubject: twice\r\n"
                            "Message-ID: <twice@x>\r\nDate: Tue, 01 Dec 2026 09:00:00 +0000\r\n\r\nhi\r\n";
  // Two copies share one content record. Starting from empty tables, copies take ids 1 and 2 and
  // the content id 1, so the next message gets copy id 3 and content id 2. With equal ids the test
  // could not see which one a row holds.
  kez::testing::StoreFetched(account_, Folder(account_, "One"), twice, 1);
  kez::testing::StoreFetched(account_, Folder(account_, "Two"), twice, 1);
  auto data = Message("old@x", "alice@example.org", Encrypt("me@example.org", "", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  const int64_t copy = store::GetKezEmailByMessageId(account_, "old@x")->Id;
  ASSERT_NE(copy, data.Id);
  // Puts the content record's id into the row the opening just wrote, giving the re-keying
  // something to change.
  ASSERT_TRUE(db::Exec("UPDATE email_attachment SET email_id = ? WHERE message_id = 'old@x'", {db::V(data.Id)}));
  store::EmailAttachment body_row;
  body_row.EmailId = data.Id;
  body_row.MessageId = "old@x";
  body_row.FileName = "downloaded.txt";
  // This row has the same EmailId and MessageId as the opening's, but its path lies outside the
  // parts folder. The file itself is not created.
  body_row.AttachmentPath = (tmp_ / "attachment" / data.Identifier / "downloaded.txt").string();
  ASSERT_TRUE(store::AddEmailAttachment(body_row));
  // The second pass shows that running the re-keying again changes nothing.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(store::RekeyDecryptedAttachmentRows());
    // The opening's one decrypted attachment and the download's row: none may have gone.
    const auto rows = Attachments("old@x");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      // The download's row keeps the content record's id, while the decrypted attachment moves to
      // the copy's.
      EXPECT_EQ(row.EmailId, row.FileName == "downloaded.txt" ? data.Id : copy) << row.FileName;
    }
  }
}

}  // namespace
}  // namespace kez::sync
