// What the running program meets of its folders from an earlier run: rows the version before
// stored under their mailbox's name cut at its blanks, and, after a restart, mailboxes a server
// names outside modified UTF-7 before a folder sync of the new run has listed them. What the user
// does meanwhile fails clearly and works once the sync ran; every mailbox's messages open.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "mail_program.h"
#include "support/earlier_store.h"
#include "support/held_proxy.h"
#include "support/listing_gate.h"
#include "support/raw_name_relay.h"
#include "util/encoding.h"

namespace {

using kez::testing::Form;
using kez::testing::MailProgram;
using nlohmann::json;

template <class Suite>
class FolderRunsSuite : public kez::testing::ProgramSuite<Suite, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }

 protected:
  static MailProgram& P() { return kez::testing::ProgramSuite<Suite, MailProgram>::P(); }
  static std::string Note(int n) {
    return "From: x@other.test\r\nTo: a@mail.test\r\nSubject: Note " + std::to_string(n) +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <old-" + std::to_string(n) +
           "@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody " +
           std::to_string(n) + "\r\n";
  }
  static std::string MessageId(int n) { return "old-" + std::to_string(n) + "@other.test"; }

  std::string Account() const { return std::to_string(account_); }
  static std::string Quoted(const std::string& s) { return "'" + s + "'"; }
  int64_t FolderId(const std::string& full_name) {
    return P().Count("SELECT COALESCE(MAX(id), 0) FROM folder WHERE folder_email_account_id = " + Account() +
                     " AND full_name = " + Quoted(full_name));
  }
  std::string FolderText(const std::string& field, int64_t id) {
    return P().Text("SELECT COALESCE(MAX(" + field + "), '') FROM folder WHERE id = " + std::to_string(id));
  }
  int64_t Copies(int64_t folder, int note) {
    return P().Count("SELECT COUNT(*) FROM email WHERE folder_id = " + std::to_string(folder) + " AND message_id = " +
                     Quoted(MessageId(note)) + " AND is_deleted = 0");
  }
  std::string CopyIdentifier(int64_t folder, int note) {
    return P().Text("SELECT COALESCE(MAX(identifier), '') FROM email WHERE folder_id = " + std::to_string(folder) +
                    " AND message_id = " + Quoted(MessageId(note)));
  }
  std::string Page(int64_t folder) {
    return "/api/folders/" + FolderText("identifier", folder) + "?page=1&email_account_id=" + Account();
  }
  // Opens the folder's first page, as a visit does, until the message is stored there; then its
  // list as the user sees it, and the opened message's words.
  void ExpectOpens(int64_t folder, int note) {
    const std::string page = Page(folder);
    P().Call("GET", page);
    ASSERT_TRUE(P().WaitUntil([&] { return Copies(folder, note) == 1; })) << "Note " << note << " never stored";
    auto list = P().Call("GET", page);
    ASSERT_EQ(list.status, 200) << list.body;
    const json listed = list.Json();
    std::set<std::string> subjects;
    for (const auto& e : listed["emails"]) subjects.insert(e.value("subject", ""));
    EXPECT_TRUE(subjects.count("Note " + std::to_string(note))) << list.body;
    auto opened = P().Call("GET", "/api/emails/" + CopyIdentifier(folder, note) + "?email_account_id=" + Account());
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_NE(opened.Json()["email"].value("detailed_content", "").find("Body " + std::to_string(note)), std::string::npos)
        << opened.body;
  }
  void SyncFolders() { ASSERT_TRUE(P().SyncFolders()); }
  std::set<std::string> ServerMailboxes() { return P().Mailboxes("a"); }
  // The program is updated over its store, as the version before left it: its rows named with
  // their mailbox's names cut at the blanks.
  void UpdateOverCutNames() {
    ASSERT_EQ(P().Restart([] {
      ASSERT_TRUE(kez::db::Open(P().Run().Database()));
      kez::testing::FolderNamesCutAsTheVersionBeforeCutThem();
      kez::db::Close();
    }), "");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  // Has the user name his account's IMAP server by hand as reached without TLS on this computer at
  // `port` (a relay in front of Dovecot). With `add`, the account is set up first and a folder sync
  // through the relay is waited for; without, the account exists and the sync the change starts
  // is left to the test.
  void AddAccountReachedThrough(uint16_t port, bool add = true) {
    if (add) {
      auto added = P().AddMailAccount("a", "", 0);
      ASSERT_EQ(added.error, "");
      account_ = added.id;
      auto listed = P().Call("PUT", "/api/email_addresses/" + Account() + "/enable_conversation_view", Form({{"enable", "0"}}));
      ASSERT_EQ(listed.status, 204) << listed.body;
    }
    const std::string address = MailProgram::Address("a"), password = MailProgram::Password("a");
    auto manual = P().Call("PUT", "/api/email_addresses/" + Account(),
                           Form({{"incoming_username", address},
                                 {"outgoing_username", address},
                                 {"incoming_server_host", "localhost"},
                                 {"outgoing_server_host", "localhost"},
                                 {"incoming_server_port", std::to_string(port)},
                                 {"outgoing_server_port", std::to_string(P().Smtp().port())},
                                 {"incoming_server_type", "imap"},
                                 {"outgoing_server_type", "smtp"},
                                 {"incoming_security_type", "None"},
                                 {"outgoing_security_type", "STARTTLS"},
                                 {"incoming_password", password},
                                 {"outgoing_password", password}}));
    ASSERT_EQ(manual.status, 201) << manual.body;
    if (add) {
      ASSERT_NO_FATAL_FAILURE(SyncFolders());
    }
  }

  int64_t account_ = 0;
};

class EarlierFolderNamesTest : public FolderRunsSuite<EarlierFolderNamesTest> {};

// The program is updated over a store whose rows the version before named without their blanks,
// and its first folder sync cannot list yet. What the user does on such a row meanwhile reaches no
// mailbox and says so: a rename answers its failure and changes nothing on the server, a removal
// of its message and a move of another answer their failure and keep them where the server holds
// them.
// Meanwhile other clients make a second mailbox cutting to a row's name, one beside a row's own
// name, and delete one. Once the sync ran, each row the server's mailboxes can be told for is
// that mailbox in place, every mailbox's message opens, nothing the server holds is out of view,
// and the user's actions and rename work on the row.
TEST_F(EarlierFolderNamesTest, WhatTheUserDoesOnARowNamedWithoutItsBlanksHolds) {
  struct Mailbox {
    std::string name;  // as the server lists it
    int note;          // its message
  };
  const std::vector<Mailbox> before = {{"Notes ", 1}, {"Keep ", 2}, {"Pair", 4}, {"Twin ", 6}, {"Gone ", 8}};
  for (const auto& m : before) ASSERT_TRUE(P().Seed("a", m.name, Note(m.note))) << m.name;
  ASSERT_TRUE(P().Seed("a", "Keep ", Note(3)));
  kez::testing::ListingGate gate(P().Dovecot().plain_port());
  ASSERT_NO_FATAL_FAILURE(AddAccountReachedThrough(gate.port()));
  const int64_t keep = FolderId("Keep ");
  ASSERT_GT(keep, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(keep, 2));
  ASSERT_TRUE(P().WaitUntil([&] { return Copies(keep, 3) == 1; }));
  std::map<std::string, int64_t> rows;
  for (const auto& m : before) rows[m.name] = FolderId(m.name);

  gate.Shut(true);
  ASSERT_NO_FATAL_FAILURE(UpdateOverCutNames());
  ASSERT_EQ(FolderId("Notes"), rows["Notes "]);
  ASSERT_TRUE(P().Seed("a", "Pair ", Note(5)));
  ASSERT_TRUE(P().Seed("a", " Twin", Note(7)));
  ASSERT_TRUE(P().DeleteMailbox("a", "Gone "));

  const std::string account = "email_account_id=" + Account();
  auto renamed = P().Call("PUT", "/api/folders/" + kez::Md5Hex("Notes"), Form({{"name", "Ideas"}, {"email_account_id", Account()}}));
  EXPECT_NE(renamed.status, 204) << renamed.body;
  EXPECT_FALSE(ServerMailboxes().count("Ideas"));
  EXPECT_TRUE(ServerMailboxes().count("Notes "));
  const std::string inbox = kez::Md5Hex("INBOX");
  const std::string two = CopyIdentifier(keep, 2), three = CopyIdentifier(keep, 3);
  auto removed = P().Call("DELETE", "/api/conversations/emails/" + two + "?" + account);
  EXPECT_EQ(removed.status, 400) << removed.body;
  auto refused = P().Call("PUT", "/api/emails/move?" + account + "&id=" + three + "&source=" + kez::Md5Hex("Keep") + "&dest=" + inbox);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Copies(keep, 2), 1);
  EXPECT_EQ(Copies(keep, 3), 1);
  EXPECT_EQ(P().CountOnServer("a", "Keep ", MessageId(2)), 1);
  EXPECT_EQ(P().CountOnServer("a", "Keep ", MessageId(3)), 1);

  gate.Shut(false);
  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  struct After {
    std::string name;
    int note;
    int64_t row;  // the row it keeps in place (0: one of its own)
  };
  const std::vector<After> after = {{"Notes ", 1, rows["Notes "]}, {"Keep ", 2, keep}, {"Keep ", 3, keep},
                                    {"Pair", 4, rows["Pair"]},     {"Pair ", 5, 0},     {"Twin ", 6, 0},
                                    {" Twin", 7, 0}};
  // Every folder visited at once: each visit's fetch runs in the background.
  for (const auto& a : after) P().Call("GET", Page(FolderId(a.name)));
  for (const auto& a : after) {
    SCOPED_TRACE("\"" + a.name + "\" Note " + std::to_string(a.note));
    const int64_t folder = FolderId(a.name);
    ASSERT_GT(folder, 0);
    if (a.row > 0) {
      EXPECT_EQ(folder, a.row);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOpens(folder, a.note));
  }
  for (const char* gone : {"Notes", "Keep", "Twin", "Gone", "Gone "}) EXPECT_EQ(FolderId(gone), 0) << gone;
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM folder WHERE id = " + std::to_string(rows["Twin "])), 0);

  // The actions refused before now reach the mailbox.
  auto moved = P().Call("PUT", "/api/emails/move?" + account + "&id=" + CopyIdentifier(keep, 3) + "&source=" +
                                   kez::Md5Hex("Keep ") + "&dest=" + inbox);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(P().CountOnServer("a", "INBOX", MessageId(3)), 1);
  EXPECT_EQ(P().CountOnServer("a", "Keep ", MessageId(3)), 0);
  auto trashed = P().Call("DELETE", "/api/conversations/emails/" + CopyIdentifier(keep, 2) + "?" + account);
  EXPECT_EQ(trashed.status, 200) << trashed.body;
  const std::string trash = P().Text("SELECT full_name FROM folder WHERE folder_type = 'trash' AND folder_email_account_id = " + Account());
  EXPECT_EQ(P().CountOnServer("a", trash, MessageId(2)), 1);
  const int64_t notes = rows["Notes "];
  auto again = P().Call("PUT", "/api/folders/" + kez::Md5Hex("Notes "), Form({{"name", "Ideas"}, {"email_account_id", Account()}}));
  ASSERT_EQ(again.status, 204) << again.body;
  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  EXPECT_EQ(FolderId("Ideas"), notes) << "the user's rename holds";
  EXPECT_EQ(FolderText("name", notes), "Ideas");
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(notes, 1));
}

}  // namespace

class RenamedMeanwhileTest : public FolderRunsSuite<RenamedMeanwhileTest> {};

// The first folder sync after the update has read the stored rows and listed the mailboxes when
// the user renames the folder above a row named without its blanks, which renames that row too.
// The sync then finds the row no longer under the name it read: the row stays as the user left
// it, with its message, and the next sync gives it its mailbox's name.
TEST_F(RenamedMeanwhileTest, ARowRenamedByTheUserWhileTheSyncListsStays) {
  ASSERT_TRUE(P().Seed("a", "Stuff", Note(20)));
  ASSERT_TRUE(P().Seed("a", "Stuff/Later ", Note(21)));
  kez::testing::ListingGate gate(P().Dovecot().plain_port());
  ASSERT_NO_FATAL_FAILURE(AddAccountReachedThrough(gate.port()));
  const int64_t later = FolderId("Stuff/Later ");
  ASSERT_GT(later, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(later, 21));
  gate.Shut(true);
  ASSERT_NO_FATAL_FAILURE(UpdateOverCutNames());
  ASSERT_EQ(FolderId("Stuff/Later"), later);

  // The sync the user's next look at the server starts is held with the list on its way.
  kez::testing::HeldProxy held(P().Dovecot().plain_port(), std::string("LIST \"\" \"*\""));
  const size_t syncs = P().LogCount("sync completed.");
  ASSERT_NO_FATAL_FAILURE(AddAccountReachedThrough(held.port(), false));
  ASSERT_TRUE(P().WaitUntil([&] { return held.holding(); }));
  auto renamed = P().Call("PUT", "/api/folders/" + kez::Md5Hex("Stuff"), Form({{"name", "Things"}, {"email_account_id", Account()}}));
  ASSERT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_EQ(FolderText("full_name", later), "Things/Later");
  held.Release();
  ASSERT_TRUE(P().WaitUntil([&] { return P().LogCount("sync completed.") > syncs; }));
  EXPECT_EQ(FolderText("full_name", later), "Things/Later") << "the row the user renamed went";
  EXPECT_EQ(Copies(later, 21), 1);

  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  EXPECT_EQ(FolderId("Things/Later "), later);
  EXPECT_EQ(FolderId("Stuff/Later "), 0);
  EXPECT_EQ(P().CountOnServer("a", "Things/Later ", MessageId(21)), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(later, 21));
}

class RawFolderNamesTest : public FolderRunsSuite<RawFolderNamesTest> {};

// A server that names a mailbox outside modified UTF-7 (a bare "&") is sent the name as it listed
// it, but a restarted program knows that only once a folder sync of its run has listed it. Until
// then the folder's rename and the removal of its message fail clearly and change nothing; once the
// sync listed it they work, and when the server later lists the name validly it is encoded again.
TEST_F(RawFolderNamesTest, AFolderNamedOutsideModifiedUtf7AfterARestart) {
  ASSERT_TRUE(P().Seed("a", "R&D", Note(10)));
  ASSERT_TRUE(P().Seed("a", "R&D", Note(12)));
  kez::testing::RawNameRelay relay(P().Dovecot().plain_port(), "R&D", "R&-D");
  kez::testing::ListingGate gate(relay.port());
  ASSERT_NO_FATAL_FAILURE(AddAccountReachedThrough(gate.port()));
  const int64_t rd = FolderId("R&D");
  ASSERT_GT(rd, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(rd, 10));

  // The first folder sync of the new run cannot list yet.
  gate.Shut(true);
  ASSERT_EQ(P().Restart(), "");
  const std::string account = "email_account_id=" + Account();
  const std::string rd_id = FolderText("identifier", rd);
  auto renamed = P().Call("PUT", "/api/folders/" + rd_id, Form({{"name", "Research"}, {"email_account_id", Account()}}));
  EXPECT_NE(renamed.status, 204) << renamed.body;
  auto removed = P().Call("DELETE", "/api/conversations/emails/" + CopyIdentifier(rd, 10) + "?" + account);
  EXPECT_EQ(removed.status, 400) << removed.body;
  EXPECT_EQ(Copies(rd, 10), 1);
  EXPECT_EQ(P().CountOnServer("a", "R&D", MessageId(10)), 1);
  EXPECT_TRUE(ServerMailboxes().count("R&D"));
  EXPECT_FALSE(ServerMailboxes().count("Research"));
  EXPECT_EQ(FolderId("R&D"), rd);

  gate.Shut(false);
  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  auto trashed = P().Call("DELETE", "/api/conversations/emails/" + CopyIdentifier(rd, 10) + "?" + account);
  EXPECT_EQ(trashed.status, 200) << trashed.body;
  const std::string trash = P().Text("SELECT full_name FROM folder WHERE folder_type = 'trash' AND folder_email_account_id = " + Account());
  EXPECT_EQ(P().CountOnServer("a", trash, MessageId(10)), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectOpens(rd, 12));

  // The server lists the name validly from now on: it goes out encoded again.
  relay.SpellAsTheServerBehind();
  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  EXPECT_EQ(FolderId("R&D"), rd);
  auto again = P().Call("PUT", "/api/folders/" + rd_id, Form({{"name", "Research"}, {"email_account_id", Account()}}));
  ASSERT_EQ(again.status, 204) << again.body;
  EXPECT_TRUE(ServerMailboxes().count("Research"));
  EXPECT_EQ(P().CountOnServer("a", "Research", MessageId(12)), 1);
  ASSERT_NO_FATAL_FAILURE(SyncFolders());
  EXPECT_EQ(FolderId("Research"), rd);
}
