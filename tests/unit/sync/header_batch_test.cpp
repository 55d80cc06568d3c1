// Header batch download without a server: attachment information from body structures as
// servers send them, the marks a structure gives a content record, and the checks that end a
// request before any IMAP connection is taken.
#include "sync/header_batch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imap/response.h"
#include "store/email_settings.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"
#include "push/broadcasts.h"
#include "sync/sync_services.h"

namespace kez::sync {
namespace {

// A push flag, whether the event carries it as a boolean or as 0/1.
bool Truthy(const nlohmann::json& j) { return j.is_boolean() ? j.get<bool>() : j.get<int>() != 0; }

// The body structure of one FETCH line as a server would send it.
imap::BodyStructure Structure(const std::string& bodystructure) {
  // Wrapping the structure in an untagged FETCH answer sends it through the real response parser,
  // so the tests depend on the parts as parsed and not on a structure built by hand.
  auto r = imap::ParseResponse("* 1 FETCH (UID 5 BODYSTRUCTURE " + bodystructure + ")");
  EXPECT_TRUE(r) << r.error().message;
  auto m = imap::ParseFetch(*r);
  EXPECT_TRUE(m && m->body_structure) << bodystructure;
  // A missing structure has already failed the expectation above; the empty one only lets the
  // caller run on.
  return m && m->body_structure ? *m->body_structure : imap::BodyStructure{};
}

// Two parts: a version part with neither name nor disposition, which is not listed as an
// attachment, and the encrypted data, which is listed as encrypted.asc.
const std::string kPgpMime =
    R"((("application" "pgp-encrypted" NIL NIL "PGP/MIME version identification" "7bit" 10 NIL NIL NIL NIL))"
    R"(("application" "octet-stream" ("name" "encrypted.asc") NIL "OpenPGP encrypted message" "7bit" 900 NIL)"
    R"( ("attachment" ("filename" "encrypted.asc")) NIL NIL) "encrypted")"
    R"( ("protocol" "application/pgp-encrypted" "boundary" "b1") NIL NIL NIL))";
const std::string kSignedWithDisposition =
    R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))"
    R"(("application" "pgp-signature" ("name" "signature.asc") NIL NIL "7bit" 300 NIL)"
    R"( ("attachment" ("filename" "signature.asc")) NIL NIL) "signed" ("boundary" "b2") NIL NIL NIL))";
// Differs from the structure above only in the signature's missing disposition. That is enough to
// keep signature.asc out of the attachment list, although the part still has a name in its type.
const std::string kSignedWithoutDisposition =
    R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))"
    R"(("application" "pgp-signature" ("name" "signature.asc") NIL NIL "7bit" 300 NIL NIL NIL NIL))"
    R"( "signed" ("boundary" "b2") NIL NIL NIL))";

TEST(HeaderBatchAttachmentsInfo, PartsOfServerStructures) {
  struct Case {
    std::string name, structure;
    // Inline is 1 for a part shown within the message and 0 for an attached one. The name may be
    // empty: the zip part has a disposition but no name anywhere, and it is still listed.
    std::vector<std::pair<std::string, int>> expected;  // (FileName, Inline)
  };
  const std::vector<Case> cases = {
      {"pgp/mime", kPgpMime, {{"encrypted.asc", 0}}},
      {"signature with disposition", kSignedWithDisposition, {{"signature.asc", 0}}},
      {"signature without disposition", kSignedWithoutDisposition, {}},
      {"single part", R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 5 1 NIL NIL NIL NIL))", {}},
      {"names from the type, encoded, missing",
       R"((("text" "plain" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL))"
       R"(("application" "pdf" ("name" "only-type.pdf") NIL NIL "base64" 8 NIL ("attachment" NIL) NIL NIL))"
       R"(("application" "octet-stream" ("name" "=?utf-8?B?R3LDvMOfZS50eHQ=?=") NIL NIL "base64" 8 NIL NIL NIL NIL))"
       R"(("application" "zip" NIL NIL NIL "base64" 8 NIL ("attachment" NIL) NIL NIL) "mixed" ("boundary" "b") NIL NIL NIL))",
       {{"only-type.pdf", 0}, {"Grüße.txt", 0}, {"", 0}}},
      {"inline image without disposition, text without",
       R"((("text" "html" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL))"
       R"(("image" "png" ("name" "logo.png") "<logo>" NIL "base64" 8 NIL NIL NIL NIL))"
       R"(("text" "plain" ("name" "x.txt") NIL NIL "7bit" 5 1 NIL ("inline" ("filename" "x.txt")) NIL NIL))"
       R"( "related" ("boundary" "r") NIL NIL NIL))",
       {{"logo.png", 1}, {"x.txt", 1}}},
      {"nested multiparts are searched, a forwarded message is not opened",
       R"(((("text" "plain" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL)("text" "html" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL))"
       R"( "alternative" ("boundary" "a") NIL ("inline" NIL) NIL))"
       R"(("message" "rfc822" NIL NIL NIL "7bit" 300 ("Mon, 14 Dec 2026 10:00:00 +0000" "fw" NIL NIL NIL NIL NIL NIL NIL "<in@x>"))"
       R"( (("text" "plain" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL)("application" "pdf" ("name" "inner.pdf") NIL NIL "base64" 8 NIL)"
       R"( ("attachment" ("filename" "inner.pdf")) NIL NIL) "mixed" ("boundary" "i") NIL NIL NIL) 12 NIL ("attachment" ("filename" "fw.eml")) NIL NIL))"
       R"( "mixed" ("boundary" "o") NIL NIL NIL))",
       {{"fw.eml", 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = Structure(k.structure);
    std::vector<std::pair<std::string, int>> got;
    // Pairs are gathered in the order returned, and the vector comparison below checks that order
    // as well as the count, so a part listed twice or out of place fails the case.
    for (const auto& a : ExtractAttachmentsInfo(s.parts)) got.emplace_back(a.FileName, a.Inline);
    EXPECT_EQ(got, k.expected);
  }
}

class HeaderBatchStoreTest : public store::testing::MailStoreTest {
 protected:
  // The hooks capture this fixture, so they are installed after the base has been set up and must
  // not outlive the test. The status hook passes through the real broadcast function into the
  // recorder's hub, which lets tests check the event's fields; the conversation hook only notes
  // its two ids.
  void SetUp() override {
    MailStoreTest::SetUp();
    SyncPushes pushes;
    pushes.BroadcastEmailStatusNotification = [this](const store::KezEmail& e, const store::KezEmailData& d) {
      push::BroadcastEmailStatusNotification(push_.hub(), e, d);
    };
    pushes.BroadcastSingleConversation = [this](int64_t conversation, int64_t folder) {
      conversations_.emplace_back(conversation, folder);
    };
    SetSyncPushes(std::move(pushes));
  }
  void TearDown() override {
    // Empty hooks replace the ones that point into this fixture before the base is torn down, so a
    // later push cannot reach a destroyed object.
    SetSyncPushes({});
    MailStoreTest::TearDown();
  }
  // The server's answer for the copy's message: its structure, and the envelope naming it.
  imap::FetchMessage Fetched(const std::string& structure, const store::KezEmail& copy) {
    imap::FetchMessage m;
    m.uid = 5;
    m.body_structure = Structure(structure);
    m.envelope.emplace();
    // Stored message ids have no angle brackets, while an envelope carries them, so m1@x is sent
    // as <m1@x>.
    m.envelope->message_id = "<" + copy.MessageId + ">";
    return m;
  }
  kez::testing::PushRecorder push_;
  std::vector<std::pair<int64_t, int64_t>> conversations_;
};

TEST_F(HeaderBatchStoreTest, StructureMarksTheContentRecordAndPushesIt) {
  struct Case {
    // stored_encrypted_file and had_attachments are the record before the step; the remaining
    // fields are what it must hold afterwards.
    std::string name, structure, stored_encrypted_file;
    int had_attachments;
    std::string encrypted_file;
    int signed_, has_attachments;
  };
  // The attachment mark is overwritten in both directions: 1 becomes 0 for PGP/MIME, whose
  // encrypted.asc is listed as a part but not counted as an attachment, and 0 becomes 1 for an
  // attached signature. The encrypted file name is only filled in when empty, so a full path
  // already stored is not replaced by the bare name from the structure.
  const std::vector<Case> cases = {
      {"pgp/mime", kPgpMime, "", 1, "encrypted.asc", 0, 0},
      {"pgp/mime already stored", kPgpMime, "/mail/X/attachment/id/encrypted.asc", 0,
       "/mail/X/attachment/id/encrypted.asc", 0, 0},
      {"signature attached", kSignedWithDisposition, "", 0, "", 1, 1},
      {"signature not attached", kSignedWithoutDisposition, "", 1, "", 0, 0},
  };
  const int64_t account = Account("me@example.org");
  const int64_t folder = Folder(account, "INBOX", "inbox");
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new message id in each round gives each case its own content record, so marks left by one
    // case cannot satisfy the next. The third argument is the conversation id, 0 here.
    auto copy = Email(account, folder, 0, "m" + std::to_string(++n) + "@x", 100);
    auto data = *store::GetKezEmailDataByMessageId(account, copy.MessageId);
    data.EncryptedDataFileName = k.stored_encrypted_file;
    data.HasAttachments = k.had_attachments;
    ASSERT_TRUE(store::UpdateKezEmailDataById(data));
    // The fourth argument chooses the push: false sends the status of the single email, true the
    // conversation.
    ASSERT_TRUE(DownloadPendingEmailHeader({}, copy, Fetched(k.structure, copy), false, "test"));
    data = *store::GetKezEmailDataByMessageId(account, copy.MessageId);
    EXPECT_EQ(data.EncryptedDataFileName, k.encrypted_file);
    EXPECT_EQ(data.IsSigned, k.signed_);
    EXPECT_EQ(data.HasAttachments, k.has_attachments);
    auto events = push_.Delivered();
    ASSERT_FALSE(events.empty());
    // The recorder is shared by all the cases, so the newest event is the one that belongs to this
    // round.
    EXPECT_EQ(events.back().first, "EMAIL_UPDATE");
    EXPECT_EQ(events.back().second["identifier"], copy.Identifier);
    // The lock flag follows from a non-empty encrypted file name, whether that name was stored
    // before or came from the structure.
    EXPECT_EQ(Truthy(events.back().second["is_locked"]), !k.encrypted_file.empty());
    EXPECT_EQ(Truthy(events.back().second["is_signed"]), k.signed_ == 1);
    EXPECT_EQ(Truthy(events.back().second["has_attachment"]), k.has_attachments == 1);
  }
  EXPECT_TRUE(conversations_.empty());

  // In conversation view the conversation is pushed instead.
  auto copy = Email(account, folder, 77, "conv@x", 100);
  // The count taken before the call shows that conversation view adds no status event; the hook
  // gets conversation 77 and the folder instead.
  const size_t before = push_.Delivered().size();
  ASSERT_TRUE(DownloadPendingEmailHeader({}, copy, Fetched(kSignedWithDisposition, copy), true, "test"));
  EXPECT_EQ(conversations_, (std::vector<std::pair<int64_t, int64_t>>{{77, folder}}));
  EXPECT_EQ(push_.Delivered().size(), before);

  // A copy without content record changes nothing.
  store::KezEmail orphan = copy;
  // Only the copy in memory gets the new id. The store has no content record under none@x, so the
  // step must return an error rather than create one.
  orphan.MessageId = "none@x";
  auto st = DownloadPendingEmailHeader({}, orphan, Fetched(kPgpMime, orphan), false, "test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "kezEmailData not found");
}

// The structure marks are all the header step writes: a body stored for the message after the
// step read its record (the body download of the same message) stays stored.
TEST_F(HeaderBatchStoreTest, StructureMarksLeaveABodyStoredMeanwhile) {
  const int64_t account = Account("me@example.org");
  const int64_t folder = Folder(account, "INBOX", "inbox");
  auto copy = Email(account, folder, 0, "raced@x", 100);
  // This snapshot stands for what the header step read at its start. Writing it back whole would
  // reset IsDownloaded to 0 and lose the body file names stored below.
  auto stale = *store::GetKezEmailDataByMessageId(account, copy.MessageId);
  ASSERT_EQ(stale.IsDownloaded, 0);
  // The body download lands between the step's read and its write.
  auto body = stale;
  body.IsDownloaded = 1;
  body.HtmlMessageFileName = "/mail/X/body.html";
  body.PlainTextMessageFileName = "/mail/X/body.txt";
  body.EncryptedDataFileName = "/mail/X/attachment/id/encrypted.asc";
  body.IsSigned = 1;
  ASSERT_TRUE(store::UpdateKezEmailDataById(body));

  // The call passes only the id and the marks: attachments 1, not signed, and a bare part name.
  // The attachment mark is taken over, but the signature mark can only be raised, and the stored
  // path wins over the name.
  ASSERT_TRUE(store::UpdateKezEmailDataStructureMarks(stale.Id, 1, false, "encrypted.asc"));
  auto now = *store::GetKezEmailDataByMessageId(account, copy.MessageId);
  EXPECT_EQ(now.IsDownloaded, 1);
  EXPECT_EQ(now.HtmlMessageFileName, "/mail/X/body.html");
  EXPECT_EQ(now.PlainTextMessageFileName, "/mail/X/body.txt");
  EXPECT_EQ(now.EncryptedDataFileName, "/mail/X/attachment/id/encrypted.asc") << "a stored part name stays";
  EXPECT_EQ(now.IsSigned, 1) << "a signature found is never taken back";
  EXPECT_EQ(now.HasAttachments, 1);

  // Through the step itself: the pushed status is the record as now stored.
  ASSERT_TRUE(DownloadPendingEmailHeader({}, copy, Fetched(kSignedWithDisposition, copy), false, "test"));
  now = *store::GetKezEmailDataByMessageId(account, copy.MessageId);
  EXPECT_EQ(now.IsDownloaded, 1);
  EXPECT_EQ(now.HtmlMessageFileName, "/mail/X/body.html");
  auto events = push_.Delivered();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "EMAIL_UPDATE");
  EXPECT_TRUE(Truthy(events.back().second["is_locked"])) << "the stored encrypted part counts";
}

// Each row breaks one condition and leaves those checked before it intact. The exact error text
// shows which check ended the request, so changing the order of the checks or their wording can
// fail a row.
TEST_F(HeaderBatchStoreTest, RequestsThatNeedNoServerEndBeforeAnyConnection) {
  store::KezUser user;
  user.KezId = 7;
  ASSERT_TRUE(store::AddKezUser(user));
  const int64_t account = Account("me@example.org");
  const int64_t other_account = Account("other@example.org");
  const int64_t folder = Folder(account, "INBOX", "inbox");
  // Settings are stored for the first account only. The last row needs them to get as far as the
  // uid check, and other_account stays without them for the row that expects the settings error.
  store::EmailSettings settings;
  settings.EmailAccountId = account;
  settings.IsAuthenticated = 1;
  ASSERT_TRUE(store::AddEmailSettings(settings));
  // The copy is marked as downloaded in the store, because the request is given ids and not this
  // object. Its id is then skipped, the unknown 12345 yields nothing, and no uid is left to fetch.
  auto downloaded = Email(account, folder, 0, "done@x", 100);
  downloaded.IsDownloaded = 1;
  ASSERT_TRUE(store::UpdateKezEmailById(downloaded));

  struct Case {
    std::string name;
    int64_t user, account, folder;
    std::vector<int64_t> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown user", 8, account, folder, {downloaded.Id}, "kez user not found"},
      {"unknown account", 7, 999, folder, {downloaded.Id}, "email account not found"},
      {"unknown folder", 7, account, 999, {downloaded.Id}, "email folder not found"},
      {"no ids", 7, account, folder, {}, "empty email ids"},
      {"account without settings", 7, other_account, folder, {downloaded.Id}, "email settings not found"},
      {"only downloaded or missing copies", 7, account, folder, {downloaded.Id, 12345}, "empty uids set"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = ProcessPendingEmailsHeaderBatchDownload(k.user, k.account, k.folder, k.ids);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, k.error);
  }
}

}  // namespace
}  // namespace kez::sync
