// The folder handlers against a real IMAP server: the background fetch of a short later page
// filling the store and pushing the rebuilt page, and folder creation (nested, non-ASCII),
// renaming, deletion of a tree and emptying the trash, each seen on the server, a folder whose
// name ends in a blank, listed with its message, and names that differ only in their blanks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "mail_program.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::Form;
using kez::testing::MailProgram;
using nlohmann::json;

// More than the first download of a folder takes without conversation view (its newest 50).
constexpr int kStuffMessages = 60;
constexpr int kFirstDownload = 50;

class FoldersMailTest : public kez::testing::ProgramSuite<FoldersMailTest, kez::testing::MailProgram> {
 public:
  // The suite's own start (read by ProgramSuite).
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }

 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    for (int i = 1; i <= kStuffMessages; ++i) {
      if (!program_->Seed("a", "Stuff", Note(i))) start_error_ = "cannot seed Stuff";
    }
    for (int i = 1; i <= 2; ++i) {
      if (!program_->Seed("a", "Trash", Note(100 + i))) start_error_ = "cannot seed Trash";
    }
    if (!start_error_.empty()) return;
    auto added = program_->AddMailAccount("a", "", 0);
    start_error_ = added.error;
    account_ = added.id;
    if (!start_error_.empty()) return;
    auto listed = program_->Call("PUT", "/api/email_addresses/" + std::to_string(account_) + "/enable_conversation_view",
                                 Form({{"enable", "0"}}));
    if (listed.status != 204) start_error_ = "the conversation view is not turned off: " + listed.body;
  }

  // Message n: its own subject (its own conversation), sent n minutes after 10:00.
  static std::string Note(int n) {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, 14 Dec 2026 %02d:%02d:00 +0000", 10 + n / 60, n % 60);
    return "From: x@other.test\r\nTo: a@mail.test\r\nSubject: Note " + std::to_string(n) + "\r\nDate: " + date +
           "\r\nMessage-ID: <note-" + std::to_string(n) + "@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: "
           "text/plain; charset=utf-8\r\n\r\nBody " + std::to_string(n) + "\r\n";
  }

  std::string Account() const { return std::to_string(account_); }
  std::string Quoted(const std::string& s) { return "'" + s + "'"; }

  std::set<std::string> ServerMailboxes() { return P().Mailboxes("a"); }
  int ServerMessages(const std::string& mailbox) {
    const std::string cmd = "doveadm -c '" + P().Dovecot().dir() + "/dovecot.conf' -f flow mailbox status -u "
                            "a@mail.test messages '" + mailbox + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[256] = {};
    std::string text;
    while (std::fgets(line, sizeof line, p)) text += line;
    ::pclose(p);
    auto at = text.find("messages=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 9);
  }
  std::string FolderField(const std::string& field, const std::string& where) {
    return P().Text("SELECT " + field + " FROM folder WHERE folder_email_account_id = " + Account() + " AND " + where);
  }
  // A full folder sync of the account, to its end.
  void SyncFolders() { ASSERT_TRUE(P().SyncFolders()); }
  int64_t Stored(int64_t folder) {
    return P().Count("SELECT COUNT(*) FROM email WHERE folder_id = " + std::to_string(folder) + " AND is_deleted = 0");
  }
  static int64_t account_;
};

int64_t FoldersMailTest::account_ = 0;

TEST_F(FoldersMailTest, ShortLaterPagesAreFetchedFromTheServerAndPushed) {
  const int64_t stuff = std::atoll(FolderField("id", "full_name = 'Stuff'").c_str());
  ASSERT_GT(stuff, 0);
  const std::string identifier = FolderField("identifier", "id = " + std::to_string(stuff));
  const std::string account = "&email_account_id=" + Account();
  // Page 1 queues the folder's check, which stores its newest 50 of 60 messages.
  P().Call("GET", "/api/folders/" + identifier + "?page=1" + account);
  ASSERT_TRUE(P().WaitUntil([&] { return Stored(stuff) == kFirstDownload; })) << Stored(stuff);
  ASSERT_TRUE(P().WaitUntil([&] { return FolderField("mail_count", "id = " + std::to_string(stuff)) == "60"; }));

  // Page 11 of 5 lies below the stored mail: positions 5 to 10 come from the server.
  const size_t emails_before = P().Pushes("EMAILS").size();
  auto list = P().Call("GET", "/api/folders/" + identifier + "?page=11&limit=5" + account);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["emails"], json::array());
  EXPECT_EQ(list.Json()["meta"]["wait_for_more"], true);
  ASSERT_TRUE(P().WaitUntil([&] { return P().Pushes("EMAILS").size() > emails_before; }));
  auto emails = P().Pushes("EMAILS").back()["data"];
  ASSERT_EQ(emails["emails"].size(), 5u);
  EXPECT_EQ(emails["emails"][0]["subject"], "Note 10");
  EXPECT_EQ(emails["emails"][4]["subject"], "Note 6");
  EXPECT_EQ(emails["meta"]["total"], 60);
  EXPECT_EQ(emails["meta"]["current_page"], 11);
  EXPECT_EQ(emails["meta"]["limit_start"], 51);
  EXPECT_EQ(emails["meta"]["wait_for_more"], false);
  EXPECT_EQ(Stored(stuff), 56);

  // The last conversation page holds one of its five: the rest (positions 1 to 4) is fetched.
  const size_t pushed_before = P().Pushes("CONVERSATIONS").size();
  auto page = P().Call("GET", "/api/folders/" + identifier + "/conversations?page=12&limit=5" + account);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Json()["conversations"].size(), 1u);
  EXPECT_EQ(page.Json()["meta"]["wait_for_more"], true);
  ASSERT_TRUE(P().WaitUntil([&] { return P().Pushes("CONVERSATIONS").size() > pushed_before; }));
  auto data = P().Pushes("CONVERSATIONS").back()["data"];
  ASSERT_EQ(data["conversations"].size(), 5u);
  EXPECT_EQ(data["conversations"][0]["subject"], "Note 5");
  EXPECT_EQ(data["conversations"][4]["subject"], "Note 1");
  EXPECT_EQ(data["meta"]["current_page"], 12);
  EXPECT_EQ(data["meta"]["total"], 60);
  EXPECT_EQ(data["meta"]["limit_start"], 56);
  EXPECT_EQ(data["meta"]["limit_end"], 60);
  EXPECT_EQ(data["meta"]["next_page"], false);
  EXPECT_EQ(data["meta"]["nextMailsCount"], 0);
  EXPECT_EQ(Stored(stuff), 60);
}

TEST_F(FoldersMailTest, CreateRenameAndDeleteATreeOnTheServer) {
  const std::string top = "Projekte Über";
  auto created = P().Call("POST", "/api/folders", Form({{"name", top}, {"email_account_id", Account()}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const json parent = created.Json()["folders"][0];
  EXPECT_EQ(parent["name"], top);
  EXPECT_TRUE(ServerMailboxes().count(top));

  auto child = P().Call("POST", "/api/folders",
                        Form({{"name", "Sub"}, {"email_account_id", Account()}, {"parent", parent["identifier"]}}));
  ASSERT_EQ(child.status, 201) << child.body;
  const json sub = child.Json()["folders"][0];
  EXPECT_EQ(sub["parent_id"], parent["id"]);
  EXPECT_TRUE(ServerMailboxes().count(top + "/Sub"));

  // A name that would end the command line early reaches nothing.
  const auto before = ServerMailboxes();
  auto refused = P().Call("POST", "/api/folders", Form({{"name", "X\r\nA1 DELETE INBOX"}, {"email_account_id", Account()}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ServerMailboxes(), before);

  auto renamed = P().Call("PUT", "/api/folders/" + sub["identifier"].get<std::string>(),
                          Form({{"name", "Unter"}, {"email_account_id", Account()},
                                {"parent", parent["identifier"].get<std::string>()}}));
  ASSERT_EQ(renamed.status, 204) << renamed.body;
  auto names = ServerMailboxes();
  EXPECT_TRUE(names.count(top + "/Unter"));
  EXPECT_FALSE(names.count(top + "/Sub"));
  EXPECT_EQ(FolderField("name", "id = " + std::to_string(sub["id"].get<int64_t>())), "Unter");

  auto removed = P().Call("DELETE", "/api/folders/" + parent["identifier"].get<std::string>() +
                                        "?email_account_id=" + Account());
  ASSERT_EQ(removed.status, 204) << removed.body;
  names = ServerMailboxes();
  EXPECT_FALSE(names.count(top));
  EXPECT_FALSE(names.count(top + "/Unter"));
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM folder WHERE full_name LIKE 'Projekte%'"), 0);
}

TEST_F(FoldersMailTest, EmptyTrashEmptiesTheServerFolder) {
  ASSERT_EQ(ServerMessages("Trash"), 2);
  const std::string trash = FolderField("identifier", "folder_type = 'trash'");
  auto a = P().Call("PUT", "/api/folders/" + trash + "/empty_trash", Form({{"email_account_id", Account()}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), json({{"status", 1}}));
  EXPECT_EQ(ServerMessages("Trash"), 0);
}

// A mailbox whose name ends in a blank is reached under that name, whoever made it: the folder
// sync keys its row by it and leaves the row, with what was moved there, and its message is listed.
TEST_F(FoldersMailTest, AMailboxNamedWithATrailingBlankListsItsMessage) {
  struct Case {
    const char* who;
    std::string mailbox;
    int note;
    bool by_user;  // made through the program, and the message moved there
  };
  const std::vector<Case> cases = {{"made by another client", "Notes ", 200, false},
                                   {"made by the user", "Later ", 201, true}};
  const int64_t inbox = std::atoll(FolderField("id", "full_name = 'INBOX'").c_str());
  ASSERT_GT(inbox, 0);
  const std::string account = "email_account_id=" + Account();
  auto folder_id = [&](const std::string& mailbox) {
    return std::atoll(FolderField("COALESCE(MAX(id), 0)", "full_name = " + Quoted(mailbox)).c_str());
  };
  auto identifier = [&](int64_t folder) { return FolderField("identifier", "id = " + std::to_string(folder)); };
  auto copies = [&](int64_t folder, int note) {
    return P().Count("SELECT COUNT(*) FROM email WHERE folder_id = " + std::to_string(folder) +
                     " AND message_id = 'note-" + std::to_string(note) + "@other.test' AND is_deleted = 0");
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who);
    if (!k.by_user) {
      ASSERT_TRUE(P().Seed("a", k.mailbox, Note(k.note)));
    } else {
      auto created = P().Call("POST", "/api/folders", Form({{"name", k.mailbox}, {"email_account_id", Account()}}));
      ASSERT_EQ(created.status, 201) << created.body;
      EXPECT_EQ(created.Json()["folders"][0]["full_name"], k.mailbox);
      ASSERT_TRUE(P().Seed("a", "INBOX", Note(k.note)));
      P().Call("GET", "/api/folders/" + identifier(inbox) + "?page=1&" + account);
      ASSERT_TRUE(P().WaitUntil([&] { return copies(inbox, k.note) == 1; }));
      const std::string moved = P().Text("SELECT identifier FROM email WHERE folder_id = " + std::to_string(inbox) +
                                         " AND message_id = 'note-" + std::to_string(k.note) + "@other.test'");
      auto a = P().Call("PUT", "/api/emails/move?" + account + "&id=" + moved + "&source=" + identifier(inbox) +
                                   "&dest=" + identifier(folder_id(k.mailbox)));
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(ServerMessages(k.mailbox), 1);
    }
    const int64_t before_sync = folder_id(k.mailbox);
    ASSERT_NO_FATAL_FAILURE(SyncFolders());
    ASSERT_TRUE(P().WaitUntil([&] { return folder_id(k.mailbox) > 0; })) << "no folder row named \"" << k.mailbox << '"';
    const int64_t folder = folder_id(k.mailbox);
    if (before_sync > 0) EXPECT_EQ(folder, before_sync) << "the folder sync replaced the row";
    const std::string page = "/api/folders/" + identifier(folder) + "?page=1&" + account;
    P().Call("GET", page);
    ASSERT_TRUE(P().WaitUntil([&] { return copies(folder, k.note) == 1; }));
    auto list = P().Call("GET", page);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.Json()["emails"].size(), 1u) << list.body;
    EXPECT_EQ(list.Json()["emails"][0]["subject"], "Note " + std::to_string(k.note));
  }
}

// A folder the user makes or renames is shown without the blanks at the ends of its name, as the
// folder sync shows it, while its mailbox keeps them; a rename to a name that differs from the
// mailbox's only in its blanks renames the mailbox (the sync has cut the shown name by then).
TEST_F(FoldersMailTest, ANameThatDiffersOnlyInItsBlanksNamesAnotherMailbox) {
  struct Case {
    std::string parent;  // the folder it is made in ("" at the top)
    std::string made, renamed;
    std::string shown;  // its name in the list, before and after each sync
  };
  const std::vector<Case> cases = {{"", "Tomorrow ", "Tomorrow", "Tomorrow"},
                                   {"", "Someday", "Someday ", "Someday"},
                                   {"Stuff", "Inner ", "Inner", "Inner"}};
  for (const auto& k : cases) {
    SCOPED_TRACE("\"" + k.made + "\" renamed \"" + k.renamed + "\"");
    const std::string above = k.parent.empty() ? "" : k.parent + "/";
    std::vector<std::pair<std::string, std::string>> form = {{"name", k.made}, {"email_account_id", Account()}};
    if (!k.parent.empty()) form.emplace_back("parent", FolderField("identifier", "full_name = " + Quoted(k.parent)));
    auto created = P().Call("POST", "/api/folders", Form(form));
    ASSERT_EQ(created.status, 201) << created.body;
    const json made = created.Json()["folders"][0];
    EXPECT_EQ(made["full_name"], above + k.made);
    EXPECT_EQ(made["name"], k.shown);
    const std::string row = "id = " + std::to_string(made["id"].get<int64_t>());
    ASSERT_NO_FATAL_FAILURE(SyncFolders());
    ASSERT_EQ(FolderField("full_name", row), above + k.made);
    EXPECT_EQ(FolderField("name", row), k.shown);

    form[0].second = k.renamed;
    auto renamed = P().Call("PUT", "/api/folders/" + made["identifier"].get<std::string>(), Form(form));
    ASSERT_EQ(renamed.status, 204) << renamed.body;
    const auto names = ServerMailboxes();
    EXPECT_TRUE(names.count(above + k.renamed));
    EXPECT_FALSE(names.count(above + k.made));
    EXPECT_EQ(FolderField("full_name", row), above + k.renamed);
    EXPECT_EQ(FolderField("name", row), k.shown);
    ASSERT_NO_FATAL_FAILURE(SyncFolders());
    EXPECT_EQ(FolderField("full_name", row), above + k.renamed) << "the folder sync replaced the row";
    EXPECT_EQ(FolderField("name", row), k.shown);
  }
}

}  // namespace
