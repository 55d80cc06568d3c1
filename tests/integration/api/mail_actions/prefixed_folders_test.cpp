// A mail server that keeps the user's folders below "INBOX." with "." between levels (its
// NAMESPACE names that prefix, and it refuses a folder made at the top), through the program:
// special folders found there (the archive by its \Archive mark), folders shown by their names
// below the prefix and nested as the server nests them, a folder the user makes put below the
// prefix, archiving into the archive there, and a draft whose recipient has a non-ASCII name
// reaching the server's Drafts folder with a 7-bit header.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "../mail_program.h"
#include "mime/encoded_word.h"
#include "util/text.h"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;

class PrefixedFoldersTest : public ProgramSuite<PrefixedFoldersTest, MailProgram> {
 public:
  // The suite's own start (read by ProgramSuite).
  static std::string StartProgram(MailProgram& p) {
    p.KeepFoldersBelow("INBOX.", ".");
    return p.Start({"a"});
  }

 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    auto& p = *program_;
    // A folder with one below it, as another client made them.
    if (!p.Seed("a", "INBOX", MailProgram::Message("x@other.test", "a@mail.test", "P-archive", "To be archived")) ||
        !p.Seed("a", "INBOX.Work", MailProgram::Message("x@other.test", "a@mail.test", "P-work", "In Work")) ||
        !p.Seed("a", "INBOX.Work.Q1", MailProgram::Message("x@other.test", "a@mail.test", "P-q1", "In Q1"))) {
      start_error_ = "cannot seed the mailboxes";
      return;
    }
    // The inbox's message; the other folders are fetched when they are opened.
    auto added = p.AddMailAccount("a");
    if (!added.error.empty()) {
      start_error_ = added.error;
      return;
    }
    account_ = std::to_string(added.id);
    p.Exec("UPDATE email_account SET email_account_is_primary = 1 WHERE id = " + account_);
  }

  // "name|folder_type|level|parent full name" of the account's row `full_name`.
  static std::string Row(const std::string& full_name) {
    return P().Text("SELECT f.name || '|' || f.folder_type || '|' || f.folder_level || '|' || "
                    "COALESCE((SELECT p.full_name FROM folder p WHERE p.id = f.parent_id), '') FROM folder f "
                    "WHERE f.folder_email_account_id = " + account_ + " AND f.full_name = '" + full_name + "'");
  }

  inline static std::string account_;
};

TEST_F(PrefixedFoldersTest, FoldersAreFoundShownAndMadeBelowThePrefix) {
  struct Case {
    const char* full_name;
    const char* row;
  };
  const Case listed[] = {
      {"INBOX", "INBOX|inbox|0|"},
      {"INBOX.Archive", "Archive|archive|0|"},
      {"INBOX.Sent", "Sent|sent|0|"},
      {"INBOX.Drafts", "Drafts|drafts|0|"},
      {"INBOX.Trash", "Trash|trash|0|"},
      {"INBOX.Junk", "Junk|junk|0|"},
      {"INBOX.Work", "Work|unknown|0|"},
      {"INBOX.Work.Q1", "Q1|unknown|1|INBOX.Work"},
  };
  for (const auto& c : listed) EXPECT_EQ(Row(c.full_name), c.row) << c.full_name;
  // Nothing was made outside the prefix, and no pass asked for a folder the server has.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + account_ +
                      " AND full_name NOT LIKE 'INBOX%'"),
            0);
  EXPECT_EQ(P().Run().Log().find("folder create error"), std::string::npos);

  // A folder the user makes at the top goes below the prefix; one made inside it nests there.
  HttpAnswer top = P().Call("POST", "/api/folders", Form({{"name", "Projects"}, {"email_account_id", account_}}));
  ASSERT_EQ(top.status, 201) << top.body;
  const std::string projects = top.Json()["folders"][0].value("identifier", "");
  HttpAnswer inner = P().Call(
      "POST", "/api/folders", Form({{"name", "Q2"}, {"parent", projects}, {"email_account_id", account_}}));
  ASSERT_EQ(inner.status, 201) << inner.body;
  EXPECT_EQ(P().CountOnServer("a", "INBOX.Projects", "none"), 0);
  EXPECT_EQ(P().CountOnServer("a", "INBOX.Projects.Q2", "none"), 0);
  // A folder sync keeps them where they are and as they are shown.
  ASSERT_EQ(P().Call("GET", "/api/folders/sync?email_account_id=" + account_).status, 204);
  EXPECT_TRUE(P().WaitUntil([&] { return Row("INBOX.Projects.Q2") == "Q2|unknown|1|INBOX.Projects"; }))
      << Row("INBOX.Projects.Q2");
  EXPECT_EQ(Row("INBOX.Projects"), "Projects|unknown|0|");
  EXPECT_EQ(P().Run().Log().find("folder create error"), std::string::npos);
}

TEST_F(PrefixedFoldersTest, ArchivingGoesIntoTheArchiveBelowThePrefix) {
  const std::string id = P().Text("SELECT identifier FROM email WHERE subject = 'P-archive'");
  const std::string message_id = P().Text("SELECT message_id FROM email WHERE subject = 'P-archive'");
  ASSERT_FALSE(id.empty());
  HttpAnswer archived = P().Call("PUT", "/api/emails/archive?email_account_id=" + account_ + "&id=" + id);
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(P().CountOnServer("a", "INBOX.Archive", message_id), 1);
}

TEST_F(PrefixedFoldersTest, DraftNamesItsRecipientIn7BitHeaders) {
  const std::string to = "Jürgen Bär <b@mail.test>";
  HttpAnswer saved = P().Call("POST", "/api/emails/send",
                              Form({{"is_draft", "1"}, {"to", to}, {"subject", "P-draft"}, {"content", "<p>later</p>"}}));
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string message_id = P().Text("SELECT message_id FROM email WHERE subject = 'P-draft'");
  ASSERT_FALSE(message_id.empty());
  ASSERT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "INBOX.Drafts", message_id) == 1; }));

  // doveadm gives the message with bare LF line ends.
  const std::string text = ReplaceAll(P().TextOnServer("a", "INBOX.Drafts", message_id), "\r\n", "\n");
  const std::string head = text.substr(0, text.find("\n\n"));
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << head;
  const size_t at = head.find("\nTo: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string value = head.substr(at + 5, head.find('\n', at + 1) - at - 5);
  auto decoded = mime::WordDecoder{}.DecodeHeader(value);
  ASSERT_TRUE(decoded) << value;
  EXPECT_EQ(*decoded, to) << value;
  // The recipient is stored as the address it names, with its name beside it.
  EXPECT_EQ(P().Text("SELECT u.email_user_personal_string FROM recipient_email r JOIN email_user u ON "
                     "u.id = r.email_user_id WHERE r.message_id = '" + message_id + "' AND r.recipient_type = 'To' "
                     "AND u.email_user_email_address = 'b@mail.test'"),
            "Jürgen Bär");
}

}  // namespace
}  // namespace kez::testing
