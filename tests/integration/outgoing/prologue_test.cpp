// The send prologue and the plain road against the SMTP test server (for the login check):
// recipient rules, attachments and signature images with their links, ownership of the rows a
// form names, and uploads that survive a failed send.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/outgoing/outgoing_fixture.h"
#include "integration/smtp/smtp_fixture.h"
#include "outgoing/compose_upload.h"
#include "outgoing/send.h"
#include "outgoing/signature_attachment.h"
#include "store/email_attachment.h"
#include "util/files.h"

namespace kez::outgoing {
namespace {

using smtp::testing::SmtpServer;
using testing::kUser;
using testing::OutgoingStore;

class PrologueTest : public OutgoingStore {
 protected:
  static void SetUpTestSuite() {
    OpenStore();
    smtp_ = std::make_unique<SmtpServer>(std::vector<std::string>{"--user", "ann@example.org", "--password", "smtp-pw"});
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    CloseStore();
  }
  void SetUp() override {
    ASSERT_TRUE(smtp_->ok());
    OutgoingStore::SetUp();
    AccountSpec spec;
    spec.smtp_port = smtp_->port();
    account_ = Account(spec);
  }
  store::EmailAttachment Upload(const std::string& name, int owner = kUser, bool inline_part = true) {
    const auto path = dir_ / ("upload-" + std::to_string(++n_) + "-" + name);
    std::ofstream(path) << "DATA-" << name;
    store::EmailAttachment a;
    a.FileName = name;
    a.AttachmentPath = path.string();
    a.KezUserId = owner;
    a.XAttachmentId = "ii_" + std::to_string(n_);
    a.Inline = inline_part ? 1 : 0;
    EXPECT_TRUE(store::AddEmailAttachment(a));
    return a;
  }
  // The stored HTML body of the only outbox record.
  std::string StoredBody() {
    auto data = db::GetFirst<store::KezEmailData>({});
    EXPECT_TRUE(data);
    auto body = data ? ReadFile(data->HtmlMessageFileName) : Result<std::string>(Fail("no record"));
    return body ? *body : "";
  }

  static inline std::unique_ptr<SmtpServer> smtp_;
  store::EmailAccount account_;
  int n_ = 0;
};

TEST_F(PrologueTest, RecipientRules) {
  struct Case {
    std::string to, cc, bcc;
    bool draft;
    bool ok;
  };
  const Case cases[] = {
      {"bob@example.org,carol@example.org", "", "", false, true},
      {"bob@example.org, carol@example.org", "", "", false, false},
      {"bob@example.org, carol@example.org", "", "", true, true},
      {"", "carol@example.org", "", false, true},
      {"", "", "", false, false},
      {"", "", "", true, true},
      {"bob@example.org,", "", "", false, true},
      {"not an address", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("to=[" + c.to + "] cc=[" + c.cc + "] draft=" + std::to_string(c.draft));
    ASSERT_TRUE(db::Exec("DELETE FROM email"));
    SendEmailRequest r;
    r.To = c.to;
    r.Cc = c.cc;
    r.Bcc = c.bcc;
    r.IsDraft = c.draft;
    r.Content = "<p>x</p>";
    auto res = SendEmail(account_, r);
    EXPECT_EQ(res.ok(), c.ok) << (res.error ? res.error->message : "");
    if (!c.ok) {
      EXPECT_EQ(res.kind, "netpgp");
      EXPECT_EQ(res.error->message, "Invalid Recipient Address");
    }
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), c.ok ? 1 : 0);
  }
  // No empty address becomes a recipient row.
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_user WHERE email_user_email_address = ''"), 0);
}

TEST_F(PrologueTest, AttachmentsAndSignatureImagesOfTheUserOnly) {
  auto inline_image = Upload("photo.png");
  auto document = Upload("report.pdf", kUser, false);
  auto foreign = Upload("other.png", kUser + 1);
  auto sig = StoreSignatureAttachment(dir_ / "sig", account_.Id, kUser, "logo.png", "LOGO", true, 25);
  auto foreign_sig = StoreSignatureAttachment(dir_ / "sig", account_.Id, kUser + 1, "x.png", "X", true, 25);
  ASSERT_TRUE(sig && foreign_sig);
  SendEmailRequest r;
  r.To = "bob@example.org";
  r.Content = "<img src=\"attachment/download/" + std::to_string(inline_image.Id) + "\"><img src=\"attachment/download/" +
              std::to_string(foreign.Id) + "\"><img src=\"signature_attachment/download/" + std::to_string(sig->Id) +
              "\"><img src=\"signature_attachment/download/" + std::to_string(foreign_sig->Id) + "\">";
  r.Attachments = std::to_string(inline_image.Id) + "," + std::to_string(document.Id);
  r.SignatureAttachments = std::to_string(sig->Id) + ",424242," + std::to_string(foreign_sig->Id);
  auto res = SendEmail(account_, r);
  ASSERT_TRUE(res.ok()) << res.error->message;

  const std::string body = StoredBody();
  EXPECT_NE(body.find("cid:" + inline_image.XAttachmentId), std::string::npos);
  EXPECT_NE(body.find("attachment/download/" + std::to_string(foreign.Id)), std::string::npos)
      << "another user's upload is not attached and its link stays";
  EXPECT_EQ(body.find("signature_attachment/download/" + std::to_string(sig->Id) + "\""), std::string::npos);
  EXPECT_NE(body.find("signature_attachment/download/" + std::to_string(foreign_sig->Id)), std::string::npos);
  EXPECT_EQ(body.find("cid:" + sig->XAttachmentId), std::string::npos) << "a fresh id, not the stored one";

  auto rows = Total("SELECT COUNT(*) AS total FROM email_attachment WHERE email_id > 0");
  EXPECT_EQ(rows, 3) << "photo, report and the signature image";
  // The used uploads' ids now name the record's copies of their files; the upload files went.
  // The other user's upload and the signature image stay.
  auto record = db::GetFirst<store::KezEmail>({});
  ASSERT_TRUE(record);
  for (const auto& used : {inline_image, document}) {
    auto row = store::GetEmailAttachmentById(used.Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->EmailId, record->Id);
    EXPECT_EQ(row->MessageId, record->MessageId);
    EXPECT_NE(row->AttachmentPath, used.AttachmentPath);
    EXPECT_EQ(*ReadFile(row->AttachmentPath), "DATA-" + used.FileName);
    EXPECT_FALSE(std::filesystem::exists(used.AttachmentPath));
  }
  EXPECT_TRUE(store::GetEmailAttachmentById(foreign.Id));
  EXPECT_TRUE(GetSignatureAttachmentById(sig->Id));
  EXPECT_TRUE(std::filesystem::exists(sig->AttachmentPath));
}

TEST_F(PrologueTest, AFailedSendKeepsTheUploadsAndStoresNothing) {
  auto upload = Upload("photo.png");
  auto sig = StoreSignatureAttachment(dir_ / "sig", account_.Id, kUser, "logo.png", "LOGO", true, 25);
  ASSERT_TRUE(sig);
  std::filesystem::remove(sig->AttachmentPath);
  SendEmailRequest r;
  r.To = "bob@example.org";
  r.Attachments = std::to_string(upload.Id);
  r.SignatureAttachments = std::to_string(sig->Id);
  auto res = SendEmail(account_, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind, "mail");
  EXPECT_EQ(res.error->message, "Signature Attachment logo.png not found!. Please try again.");
  EXPECT_TRUE(store::GetEmailAttachmentById(upload.Id));
  EXPECT_TRUE(std::filesystem::exists(upload.AttachmentPath));
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0);
  EXPECT_TRUE(rec_.jobs.empty());
}

TEST_F(PrologueTest, PrologueRefusals) {
  struct Case {
    std::string name;
    std::function<void(SendEmailRequest&)> arrange;
    std::string kind, error;
  };
  const Case cases[] = {
      {"signing without a private key", [](SendEmailRequest& r) { r.IsSigned = 1; }, "netpgp",
       "No active private key exist"},
      {"encrypting without a public key", [](SendEmailRequest& r) { r.IsEncrypted = 1; }, "netpgp",
       "No active public key exist"},
      {"account of another user",
       [](SendEmailRequest&) {
         ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
         LogIn(kUser + 1);
       },
       "netpgp", "Invalid Email Settings"},
      {"settings not authenticated",
       [](SendEmailRequest&) { ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 0")); }, "netpgp",
       "Invalid Email Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 1"));
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    LogIn(kUser);
    SendEmailRequest r;
    r.To = "bob@example.org";
    c.arrange(r);
    auto res = SendEmail(account_, r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.kind, c.kind);
    EXPECT_EQ(res.error->message, c.error);
  }
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0);
}

// An attachment id that names nothing of the user's refuses the whole request, a draft's too:
// nothing is stored, queued or deleted, and the upload named beside it stays for another try.
TEST_F(PrologueTest, AnAttachmentIdThatIsNotThereRefusesTheRequest) {
  auto foreign = Upload("other.png", kUser + 1);
  for (bool draft : {false, true}) {
    for (const std::string& bad : std::vector<std::string>{"999999", "nonsense", "0", "-3", std::to_string(foreign.Id)}) {
      SCOPED_TRACE(bad + (draft ? " (draft)" : ""));
      auto upload = Upload("photo.png");
      SendEmailRequest r;
      r.To = "bob@example.org";
      r.IsDraft = draft;
      r.Attachments = std::to_string(upload.Id) + "," + bad;
      auto res = SendEmail(account_, r);
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.kind, "attachment");
      EXPECT_EQ(res.error->message, "Attachment " + bad + " was not found: upload the file again.");
      EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0);
      EXPECT_TRUE(rec_.jobs.empty());
      auto kept = store::GetEmailAttachmentById(upload.Id);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->EmailId, 0);
      EXPECT_TRUE(std::filesystem::exists(upload.AttachmentPath));
    }
  }
  EXPECT_TRUE(store::GetEmailAttachmentById(foreign.Id));
  // Empty entries name nothing: a list with a trailing comma is sent.
  auto upload = Upload("photo.png");
  SendEmailRequest r;
  r.To = "bob@example.org";
  r.Attachments = std::to_string(upload.Id) + ",";
  EXPECT_TRUE(SendEmail(account_, r).ok());
}

// The removal of a filed draft while its IMAP server is away: asked for, and failed.
void RemovalsFail(testing::Recorder& rec) {
  Services s = GetServices();
  s.RemoveEmail = [&rec](const store::EmailAccount&, const store::KezEmail& e, uint32_t) -> Status {
    std::lock_guard lk(rec.mu);
    rec.removed.push_back(e.Identifier);
    return Fail(ErrorKind::Network, "dial tcp: connection refused");
  };
  SetServices(s);
}

// A stored draft is replaced only by a request that names it. Forms that name its attachment id
// without naming it (a second form reusing an upload, a forward of the draft's file), saved or
// sent, make messages with rows and files of their own: the draft keeps its place, its answer to
// nothing (no In-Reply-To passes on), its row and its file. A save that names it takes its place
// and the form's id follows the file to the new record, while the draft keeps a row of another id
// for its own file until it goes (its removal may wait for its server).
TEST_F(PrologueTest, ADraftIsReplacedOnlyWhenARequestNamesIt) {
  std::filesystem::create_directories(dir_ / "uploads");
  auto upload = StoreComposeUpload(dir_ / "uploads", kUser, "notes.txt", "USER-NOTES", 0, 25);
  ASSERT_TRUE(upload) << upload.error().message;
  auto rows_of = [&](int64_t email_id) {
    db::ListQuery q;
    q.filter = {{"EmailId", db::V(email_id)}};
    q.limit = -1;
    auto rows = store::GetAllEmailAttachment(q);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::EmailAttachment>{};
  };
  auto last_record = [&] {
    auto rows = db::GetEvery<store::KezEmail>({});
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->back() : store::KezEmail{};
  };

  SendEmailRequest save;
  save.To = "bob@example.org";
  save.Subject = "Notes";
  save.IsDraft = true;
  save.ReplyToMessageId = "parent@example.org";
  save.Attachments = std::to_string(upload->Id);
  ASSERT_TRUE(SendEmail(account_, save).ok());
  const auto draft = last_record();
  auto held = store::GetEmailAttachmentById(upload->Id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->EmailId, draft.Id) << "the upload's id names the draft's file";
  EXPECT_EQ(*ReadFile(held->AttachmentPath), "USER-NOTES");
  EXPECT_FALSE(std::filesystem::exists(upload->AttachmentPath)) << "the upload's file is the draft's now";
  EXPECT_TRUE(Meta(draft.Id).IsDraft);
  const std::string draft_file = held->AttachmentPath;

  for (bool is_draft : {true, false}) {
    SCOPED_TRACE(is_draft ? "saved" : "sent");
    SendEmailRequest other;
    other.To = "carol@example.org";
    other.Subject = "Other";
    other.IsDraft = is_draft;
    other.Attachments = std::to_string(upload->Id);
    ASSERT_TRUE(SendEmail(account_, other).ok());
    const auto made = last_record();
    ASSERT_NE(made.Id, draft.Id);
    EXPECT_TRUE(rec_.removed.empty()) << "nothing named the draft";
    EXPECT_TRUE(Meta(made.Id).DraftEmailIdentifier.empty());
    EXPECT_EQ(Meta(made.Id).IsDraft, is_draft) << "a sent message's record is no draft";
    EXPECT_TRUE(made.InReplyToMessageId.empty()) << "the draft's In-Reply-To stays the draft's";
    auto mine = rows_of(made.Id);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_NE(mine[0].Id, upload->Id);
    EXPECT_NE(mine[0].AttachmentPath, draft_file);
    EXPECT_EQ(*ReadFile(mine[0].AttachmentPath), "USER-NOTES");
    auto kept = rows_of(draft.Id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Id, upload->Id);
    EXPECT_EQ(kept[0].AttachmentPath, draft_file);
    EXPECT_EQ(*ReadFile(draft_file), "USER-NOTES");
  }

  RemovalsFail(rec_);
  SendEmailRequest replace = save;
  replace.DraftEmailIdentifier = draft.Identifier;
  ASSERT_TRUE(SendEmail(account_, replace).ok());
  const auto second = last_record();
  EXPECT_EQ(rec_.removed, std::vector<std::string>{draft.Identifier});
  auto follows = store::GetEmailAttachmentById(upload->Id);
  ASSERT_TRUE(follows);
  EXPECT_EQ(follows->EmailId, second.Id) << "the form's id follows the file to the record that replaces the draft";
  EXPECT_EQ(*ReadFile(follows->AttachmentPath), "USER-NOTES");
  EXPECT_EQ(rows_of(second.Id).size(), 1u);
  auto left = rows_of(draft.Id);
  ASSERT_EQ(left.size(), 1u) << "the replaced draft lists its file until it goes";
  EXPECT_NE(left[0].Id, upload->Id);
  EXPECT_EQ(left[0].AttachmentPath, draft_file);
  EXPECT_EQ(*ReadFile(draft_file), "USER-NOTES");
}

// A draft's replacement whose removal did not happen (its server away) passes on with the record
// that replaced it: a send naming that record takes it over, and so the earlier draft too, which
// keeps its file until then.
TEST_F(PrologueTest, ARemovalStillToDoPassesToTheRecordThatReplacesItsRecord) {
  RemovalsFail(rec_);
  auto upload = Upload("notes.txt", kUser, false);
  SendEmailRequest form;
  form.To = "bob@example.org";
  form.Subject = "Notes";
  form.IsDraft = true;
  form.Attachments = std::to_string(upload.Id);
  ASSERT_TRUE(SendEmail(account_, form).ok());
  auto first = db::GetEvery<store::KezEmail>({});
  ASSERT_TRUE(first && first->size() == 1u);
  const auto d1 = first->back();

  form.DraftEmailIdentifier = d1.Identifier;
  ASSERT_TRUE(SendEmail(account_, form).ok());
  auto second = db::GetEvery<store::KezEmail>({});
  ASSERT_TRUE(second && second->size() == 2u);
  const auto d2 = second->back();
  EXPECT_EQ(rec_.removed, std::vector<std::string>{d1.Identifier});

  SendEmailRequest send = form;
  send.IsDraft = false;
  send.DraftEmailIdentifier = d2.Identifier;
  ASSERT_TRUE(SendEmail(account_, send).ok());
  auto third = db::GetEvery<store::KezEmail>({});
  ASSERT_TRUE(third && third->size() == 3u);
  const auto sent = third->back();
  EXPECT_EQ(ReplacedIdentifiers(Meta(sent.Id).DraftEmailIdentifier), (std::vector<std::string>{d2.Identifier, d1.Identifier}))
      << "the filed record tries both removals again: its own and the one passed on";
  EXPECT_FALSE(Meta(sent.Id).IsDraft) << "the sent message's record is no draft";
  EXPECT_EQ(rec_.removed, (std::vector<std::string>{d1.Identifier, d2.Identifier, d1.Identifier}));
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_attachment WHERE email_id = " + std::to_string(d1.Id)), 1);
  auto follows = store::GetEmailAttachmentById(upload.Id);
  ASSERT_TRUE(follows);
  EXPECT_EQ(follows->EmailId, sent.Id);
}

// Only a draft of the send's user goes with it, through the account that holds it (the user's
// other account for a draft begun there): a message in another folder (named by a record stored
// before forms were checked) stays, as does another user's draft.
TEST_F(PrologueTest, ReplacedDraftIsRemovedOnlyWhenItIsADraftOfTheUser) {
  const int64_t own_drafts = drafts_, own_sent = sent_;
  AccountSpec other_spec;
  other_spec.address = "other@example.org";
  const store::EmailAccount other = Account(other_spec);
  const int64_t other_drafts = drafts_;
  const int64_t inbox = Folder(account_.Id, "INBOX", "inbox", kUser);
  struct Case {
    std::string identifier;
    int user;
    int64_t account, folder;
    bool removed;
  };
  const Case cases[] = {
      {"own-draft", kUser, account_.Id, own_drafts, true},
      {"foreign-user-draft", kUser + 1, account_.Id, own_drafts, false},
      {"other-account-draft", kUser, other.Id, other_drafts, true},
      {"own-inbox-message", kUser, account_.Id, inbox, false},
      {"own-sent-message", kUser, account_.Id, own_sent, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    store::KezEmail row;
    row.Identifier = c.identifier;
    row.KezUserId = c.user;
    row.EmailAccountId = c.account;
    row.FolderId = c.folder;
    row.UniqueIdentifier = "7";
    ASSERT_TRUE(store::AddKezEmail(row));
    if (c.removed) want.push_back(c.identifier);
  }
  for (const std::string id : {"own-draft", "foreign-user-draft", "other-account-draft", "own-inbox-message",
                               "own-sent-message", "no-such-draft"}) {
    SCOPED_TRACE(id);
    SendEmailRequest r;
    r.To = "bob@example.org";
    r.DraftEmailIdentifier = id;
    ASSERT_TRUE(SendEmail(account_, r).ok());
  }
  EXPECT_EQ(rec_.removed, want);
  EXPECT_EQ(rec_.removed_through, (std::vector<int64_t>{account_.Id, other.Id}));
}

}  // namespace
}  // namespace kez::outgoing

namespace kez::outgoing {
namespace {

TEST_F(PrologueTest, AQueueingErrorIsReportedAndLeavesNoRecord) {
  auto upload = Upload("photo.png");
  Services s = GetServices();
  s.ScheduleUploadedEmailsTask = [](int64_t) -> Status { return Fail(ErrorKind::Db, "database is locked"); };
  SetServices(s);
  SendEmailRequest r;
  r.To = "bob@example.org";
  r.Attachments = std::to_string(upload.Id);
  auto res = SendEmail(account_, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.kind, "db");
  EXPECT_EQ(res.error->message, "database is locked");
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_meta"), 0);
  EXPECT_TRUE(store::GetEmailAttachmentById(upload.Id)) << "the upload is kept for another try";
}

}  // namespace
}  // namespace kez::outgoing
