// The send prologue and the plain road against the SMTP test server (for the login check):
// recipient rules, attachments and signature images with their links, ownership of the rows a
// form names, and uploads that survive a failed send.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/outgoing/outgoing_fixture.h"
#include "integration/smtp/smtp_fixture.h"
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
  r.Attachments = std::to_string(inline_image.Id) + ",nonsense,999999," + std::to_string(document.Id) + "," +
                  std::to_string(foreign.Id);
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
  // The used uploads went once the record was stored; the other user's and the signature image stay.
  EXPECT_FALSE(store::GetEmailAttachmentById(inline_image.Id));
  EXPECT_FALSE(std::filesystem::exists(inline_image.AttachmentPath));
  EXPECT_FALSE(store::GetEmailAttachmentById(document.Id));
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

TEST_F(PrologueTest, ReplacedDraftIsRemovedOnlyWhenItIsTheUsers) {
  store::KezEmail own_row;
  own_row.Identifier = "own-draft";
  own_row.KezUserId = kUser;
  ASSERT_TRUE(store::AddKezEmail(own_row));
  store::KezEmail foreign_row;
  foreign_row.Identifier = "foreign-draft";
  foreign_row.KezUserId = kUser + 1;
  ASSERT_TRUE(store::AddKezEmail(foreign_row));
  for (const std::string id : {"own-draft", "foreign-draft", "no-such-draft"}) {
    SendEmailRequest r;
    r.To = "bob@example.org";
    r.DraftEmailIdentifier = id;
    ASSERT_TRUE(SendEmail(account_, r).ok());
  }
  EXPECT_EQ(rec_.removed, std::vector<std::string>{"own-draft"});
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
