// The decrypted parts of opened protected messages through the running program, with two real
// mail accounts: the rows and files of one message outlive the removal of an unrelated message
// or account whose row ids happen to equal its content record's id, and an account's own go with
// it. Also the date of a message whose year no reader places.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../mail_program.h"
#include "gpg_fixture.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::Form;
using kez::testing::GpgFixture;
using kez::testing::HttpAnswer;
using kez::testing::kKeyPassphrase;
using kez::testing::MailProgram;
using nlohmann::json;

std::string Plain(const std::string& subject, const std::string& message_id, const std::string& to,
                  const std::string& date = "Mon, 14 Dec 2026 10:00:00 +0000") {
  return "From: x@other.test\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" +
         message_id + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + subject +
         "\r\n";
}

// The MIME entity inside a protected message: its text and one attached file.
std::string SecretParts(const std::string& name) {
  return "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
         "--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe words of " + name + "\r\n"
         "--in\r\nContent-Type: text/plain; name=\"" + name + ".txt\"\r\nContent-Disposition: attachment; filename=\"" +
         name + ".txt\"\r\n\r\nattached to " + name + "\r\n--in--\r\n";
}

class DecryptedPartsTest : public kez::testing::ProgramSuite<DecryptedPartsTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a", "b"}); }

 protected:
  // The messages arrive in an order that lines ids up as an aged store does: one message of
  // account b lies in two folders (two message rows, one content record), so later message row
  // ids run one ahead of content record ids. Each protected message of account a then has the
  // content record id of the message row stored just before it, one of account b's; the
  // protected message of b has that of a message row of a.
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    program_->Service().ClearHeldMessages();
    gpg_.Make(program_->Run().Root());
    start_error_ = Arrange();
    if (start_error_.empty() && !gpg_.error.empty()) start_error_ = gpg_.error;
  }

  static std::string Arrange() {
    auto& p = *program_;
    if (!p.Seed("b", "INBOX", Plain("X-twice", "x-twice@mail.test", "b@mail.test")) ||
        !p.Seed("b", "Dup", Plain("X-twice", "x-twice@mail.test", "b@mail.test")) ||
        !p.Seed("b", "INBOX", Plain("Far-future", "far-future@mail.test", "b@mail.test",
                                     "Mon, 14 Dec 1000000000000000 10:00:00 +0000")))
      return "cannot seed account b";
    auto b = p.AddMailAccount("b", "", 2);
    if (!b.error.empty()) return "b: " + b.error;
    b_ = b.id;
    // The second folder's copy.
    p.Call("GET", "/api/folders/" + FolderIdentifier(b_, "Dup") + "?page=1&email_account_id=" + std::to_string(b_));
    if (!p.WaitUntil([] { return Rows("subject = 'X-twice'") == 2; })) return "the second copy was not stored";

    if (!Arrive("b", b_, Plain("U-unrelated", "u-unrelated@mail.test", "b@mail.test"), "U-unrelated")) return "U";
    if (!p.Seed("a", "INBOX", gpg_.PgpMimeMessage("P-one", SecretParts("p-one"), "p-one@mail.test")))
      return "cannot seed P-one";
    auto a = p.AddMailAccount("a", "", 1);
    if (!a.error.empty()) return "a: " + a.error;
    a_ = a.id;
    if (!Arrive("b", b_, Plain("V-unrelated", "v-unrelated@mail.test", "b@mail.test"), "V-unrelated")) return "V";
    if (!Arrive("a", a_, gpg_.PgpMimeMessage("P-two", SecretParts("p-two"), "p-two@mail.test"), "P-two")) return "P2";
    if (!Arrive("b", b_, gpg_.PgpMimeMessage("Q-own", SecretParts("q-own"), "q-own@mail.test", "b@mail.test"), "Q-own"))
      return "Q";
    const std::string inline_message =
        "From: x@other.test\r\nTo: a@mail.test\r\nSubject: I-inline\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <i-inline@mail.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
        gpg_.Armored("The words of the inline message\r\n");
    if (!Arrive("a", a_, inline_message, "I-inline")) return "I";
    if (!kez::testing::ImportSecretKey(gpg_)) return "the key was not imported";
    return "";
  }

  // Seeds one message and waits until the program stored it (a folder page asks for the check).
  static bool Arrive(const std::string& user, int64_t account, const std::string& rfc822, const std::string& subject) {
    if (!program_->Seed(user, "INBOX", rfc822)) return false;
    program_->Call("GET", "/api/folders/" + FolderIdentifier(account, "INBOX") + "?page=1&email_account_id=" +
                              std::to_string(account));
    return program_->WaitUntil([&] { return Rows("subject = '" + subject + "' AND is_downloaded = 1") == 1; });
  }

  static int64_t Rows(const std::string& where) {
    return program_->Count("SELECT COUNT(*) FROM email WHERE " + where);
  }
  static std::string FolderIdentifier(int64_t account, const std::string& full_name) {
    return program_->Text("SELECT IFNULL((SELECT identifier FROM folder WHERE folder_email_account_id = " +
                          std::to_string(account) + " AND full_name = '" + full_name + "'), '')");
  }
  static int64_t Number(const std::string& sql) { return program_->Count(sql); }
  static int64_t EmailRowId(const std::string& subject) {
    return Number("SELECT IFNULL((SELECT id FROM email WHERE subject = '" + subject + "'), 0)");
  }
  static int64_t ContentId(const std::string& message_id) {
    return Number("SELECT IFNULL((SELECT id FROM kez_email_data WHERE message_id = '" + message_id + "'), 0)");
  }
  static std::string Identifier(const std::string& subject) {
    return program_->Text("SELECT IFNULL((SELECT identifier FROM email WHERE subject = '" + subject + "'), '')");
  }

  // Opens a protected message and answers its attachment's id (0 when it did not open).
  static int64_t Open(const std::string& subject) {
    HttpAnswer a = program_->Call("GET", "/api/emails/" + Identifier(subject) + "?passphrase=" + kKeyPassphrase);
    json email = a.Json()["email"];
    if (!email.is_object() || email.value("error", json(false)) != json(false)) return 0;
    if (!email["attachments"].is_array() || email["attachments"].size() != 1) return 0;
    return email["attachments"][0].value("id", int64_t{0});
  }
  static int64_t AttachmentRows(const std::string& message_id) {
    return Number("SELECT COUNT(*) FROM email_attachment WHERE message_id = '" + message_id + "'");
  }
  static HttpAnswer Download(int64_t attachment) {
    return program_->Call("GET", "/attachment/download/" + std::to_string(attachment));
  }

  inline static GpgFixture gpg_;
  inline static int64_t a_ = 0, b_ = 0;
};

TEST_F(DecryptedPartsTest, AYearNoReaderPlacesIsNoDate) {
  HttpAnswer a = P().Call("GET", "/api/emails/" + Identifier("Far-future"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["email"].value("time_sent", int64_t{0}), int64_t{-62135596800}) << a.body;
}

// A text body that is one armored OpenPGP message is an encrypted message: it opens with the
// key, and while it cannot be opened its armored text is shown.
TEST_F(DecryptedPartsTest, AnInlineEncryptedMessageShowsItsArmorUntilItOpens) {
  HttpAnswer wrong = P().Call("GET", "/api/emails/" + Identifier("I-inline") + "?passphrase=Wrong-Pass-1");
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  json email = wrong.Json()["email"];
  EXPECT_EQ(email["error"], "Could not decrypt email") << wrong.body;
  EXPECT_EQ(email["email_type"], "regular_encrypted") << wrong.body;
  EXPECT_NE(email["detailed_content"].get<std::string>().find("-----BEGIN PGP MESSAGE-----"), std::string::npos)
      << wrong.body;
  HttpAnswer right = P().Call("GET", "/api/emails/" + Identifier("I-inline") + "?passphrase=" + kKeyPassphrase);
  ASSERT_EQ(right.status, 200) << right.body;
  email = right.Json()["email"];
  EXPECT_EQ(email["error"], false) << right.body;
  EXPECT_NE(email["detailed_content"].get<std::string>().find("The words of the inline message"), std::string::npos)
      << right.body;
  EXPECT_EQ(email["detailed_content"].get<std::string>().find("BEGIN PGP MESSAGE"), std::string::npos) << right.body;
}

TEST_F(DecryptedPartsTest, RemovalsTakeOnlyTheirOwnMessagesDecryptedParts) {
  // The ids line up as arranged.
  ASSERT_EQ(EmailRowId("U-unrelated"), ContentId("p-one@mail.test"));
  ASSERT_EQ(EmailRowId("V-unrelated"), ContentId("p-two@mail.test"));
  ASSERT_EQ(Number("SELECT email_account_id FROM email WHERE id = " + std::to_string(ContentId("q-own@mail.test"))), a_);

  const int64_t p_one = Open("P-one"), p_two = Open("P-two"), q_own = Open("Q-own");
  ASSERT_GT(p_one, 0);
  ASSERT_GT(p_two, 0);
  ASSERT_GT(q_own, 0);
  for (auto [id, text] : {std::pair{p_one, "attached to p-one"}, std::pair{p_two, "attached to p-two"}}) {
    HttpAnswer d = Download(id);
    ASSERT_EQ(d.status, 200) << id;
    ASSERT_NE(d.body.find(text), std::string::npos) << d.body;
  }

  // Another message goes for good: it goes to the trash, and the trash is emptied.
  const std::string b = std::to_string(b_);
  HttpAnswer moved = P().Call("DELETE", "/api/emails/" + Identifier("U-unrelated") + "?email_account_id=" + b);
  ASSERT_EQ(moved.status, 200) << moved.body;
  HttpAnswer emptied = P().Call("PUT", "/api/folders/" + FolderIdentifier(b_, "Trash") + "/empty_trash",
                                Form({{"email_account_id", b}}));
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  ASSERT_EQ(Rows("subject = 'U-unrelated'"), 0);
  EXPECT_EQ(AttachmentRows("p-one@mail.test"), 1);
  HttpAnswer still = Download(p_one);
  EXPECT_EQ(still.status, 200);
  EXPECT_NE(still.body.find("attached to p-one"), std::string::npos) << still.body;

  // Another account goes: its own protected message's rows go with it, the other account's stay
  // with their files.
  HttpAnswer removed = P().Call("DELETE", "/api/email_addresses/" + b);
  ASSERT_EQ(removed.status, 204) << removed.body;
  ASSERT_EQ(Number("SELECT COUNT(*) FROM email_account WHERE id = " + b), 0);
  EXPECT_EQ(AttachmentRows("q-own@mail.test"), 0);
  EXPECT_EQ(AttachmentRows("p-two@mail.test"), 1);
  HttpAnswer kept = Download(p_two);
  EXPECT_EQ(kept.status, 200);
  EXPECT_NE(kept.body.find("attached to p-two"), std::string::npos) << kept.body;
  EXPECT_EQ(Download(p_one).status, 200);
}

}  // namespace
