// Folder discovery and folder status counts against real Dovecot: servers with and without
// special-use attributes, special folders found by name or created, a rename between two
// passes, non-ASCII names with their parents, names with blanks at their ends as the version
// before stored them, a name outside modified UTF-7, the light sync and the counts refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "integration/sync/imap_account_fixture.h"
#include "store/kez_email.h"
#include "support/earlier_store.h"
#include "support/raw_name_relay.h"
#include "sync/fetch_requests.h"
#include "sync/folder_status.h"
#include "util/encoding.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace testing;

struct Expected {
  std::string full_name, type;
  int ordering, visible;
};

void ExpectRows(const std::vector<store::EmailFolder>& rows, const std::vector<Expected>& expected) {
  ASSERT_EQ(rows.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.full_name);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.FullName == e.full_name; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->FolderType, e.type);
    EXPECT_EQ(it->Ordering, e.ordering);
    EXPECT_EQ(it->Visible, e.visible);
    EXPECT_EQ(it->Identifier, Md5Hex(e.full_name));
    EXPECT_EQ(it->Delimeter, "/");
  }
}

std::set<std::string> ServerMailboxes(imap::Client& c) {
  std::set<std::string> out;
  auto boxes = c.List();
  EXPECT_TRUE(boxes);
  if (boxes) {
    for (const auto& b : *boxes) out.insert(b.name);
  }
  return out;
}

std::set<std::string> Names(const nlohmann::json& list) {
  std::set<std::string> out;
  for (const auto& f : list) out.insert(f["full_name"].get<std::string>());
  return out;
}

TEST_F(ImapAccountTest, FirstSyncOnSpecialUseServerTypesFoldersWithoutCreatingAny) {
  auto account = AddAccount(*special_, "su1");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));

  // Dovecot marks Archive \Archive (not \All), so the archive is found by its name.
  ExpectRows(Rows(account), {{"INBOX", "inbox", 0, 0},
                             {"Drafts", "drafts", 2, 0},
                             {"Sent", "sent", 1, 0},
                             {"Trash", "trash", 5, 0},
                             {"Junk", "junk", 4, 0},
                             {"Archive", "archive", 6, 0}});
  auto c = Connect(*special_, "su1");
  ASSERT_TRUE(c);
  EXPECT_EQ(ServerMailboxes(*c), (std::set<std::string>{"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive"}));

  auto pushed = Pushed("FOLDER");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(Names(pushed[0]["folders"]),
            (std::set<std::string>{"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive", "Encrypted"}));
  EXPECT_TRUE(pushed[0]["deleted_folders"].empty());
  const auto& virtual_folder = pushed[0]["folders"].back();
  EXPECT_EQ(virtual_folder["folder_type"], "encrypted");
  EXPECT_EQ(virtual_folder["id"], 0);
  EXPECT_EQ(virtual_folder["identifier"], Md5Hex("Encrypted"));

  // A second pass finds every folder stored: nothing is added, removed or pushed.
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  EXPECT_EQ(Rows(account).size(), 6u);
  EXPECT_EQ(Pushed("FOLDER").size(), 1u);
}

TEST_F(ImapAccountTest, ServerWithoutSpecialUseGetsMissingSpecialFoldersFoundByNameOrCreated) {
  struct Case {
    std::string user;
    std::vector<std::string> existing;
    std::set<std::string> created;
    std::vector<Expected> rows;
  };
  const std::vector<Case> cases = {
      {"pl1",
       {},
       {"Drafts", "Sent", "Junk", "Deleted Messages", "Archive"},
       {{"INBOX", "inbox", 0, 0},
        {"Drafts", "drafts", 2, 0},
        {"Sent", "sent", 1, 0},
        {"Junk", "junk", 4, 0},
        {"Deleted Messages", "trash", 5, 0},
        {"Archive", "archive", 6, 0}}},
      // Names that the heuristics know are taken over, whatever their case.
      {"pl2",
       {"trash", "Spam", "Sent Messages", "archive"},
       {"Drafts"},
       {{"INBOX", "inbox", 0, 0},
        {"trash", "trash", 5, 0},
        {"Spam", "junk", 4, 0},
        {"Sent Messages", "sent", 1, 0},
        {"archive", "archive", 6, 0},
        {"Drafts", "drafts", 2, 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user);
    auto c = Connect(*plain_, k.user);
    ASSERT_TRUE(c);
    for (const auto& m : k.existing) ASSERT_TRUE(c->Create(m));
    const auto before = ServerMailboxes(*c);
    auto account = AddAccount(*plain_, k.user);
    ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
    ExpectRows(Rows(account), k.rows);
    std::set<std::string> created;
    for (const auto& m : ServerMailboxes(*c)) {
      if (!before.contains(m)) created.insert(m);
    }
    EXPECT_EQ(created, k.created);
  }
}

TEST_F(ImapAccountTest, RenameAndNonAsciiNamesBetweenTwoPasses) {
  auto c = Connect(*special_, "su2");
  ASSERT_TRUE(c);
  for (const char* m : {"Projekte", "Projekte/Übersicht", "Projekte/Übersicht/日本", "Reports"}) ASSERT_TRUE(c->Create(m));
  ASSERT_TRUE(c->Append("Projekte/Übersicht", {"\\Seen"}, std::nullopt, Message("a", "a@x")));
  ASSERT_TRUE(c->Append("Projekte/Übersicht", {}, std::nullopt, Message("b", "b@x")));
  ASSERT_TRUE(c->Append("Projekte/Übersicht", {"\\Deleted"}, std::nullopt, Message("c", "c@x")));
  auto account = AddAccount(*special_, "su2");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));

  auto projects = Row(account, "Projekte");
  auto overview = Row(account, "Projekte/Übersicht");
  auto nested = Row(account, "Projekte/Übersicht/日本");
  auto reports = Row(account, "Reports");
  ASSERT_TRUE(projects && overview && nested && reports);
  EXPECT_EQ(overview->Name, "Übersicht");
  EXPECT_EQ(overview->Identifier, Md5Hex("Projekte/Übersicht"));
  EXPECT_EQ(projects->ParentId, 0);
  EXPECT_EQ(overview->ParentId, projects->Id);
  EXPECT_EQ(nested->ParentId, overview->Id);
  // Levels come from the parents' levels as stored when the pass began.
  EXPECT_EQ(overview->FolderLevel, 1);
  EXPECT_EQ(nested->FolderLevel, 1);
  // The counts refresh at the end of the pass read the non-ASCII mailbox by its encoded name:
  // the \Deleted message is not counted, unseen counts every message without \Seen.
  EXPECT_EQ(overview->MailCount, 2u);
  EXPECT_EQ(overview->Unseen, 2u);

  // A message stored in the folder that the server renames.
  store::KezEmail copy;
  copy.EmailAccountId = account.Id;
  copy.FolderId = reports->Id;
  copy.KezUserId = static_cast<int>(kUser);
  copy.MessageId = "r@x";
  copy.UniqueIdentifier = "1";
  ASSERT_TRUE(store::AddKezEmail(copy));
  ASSERT_TRUE(c->Rename("Reports", "Berichte 2026"));
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));

  EXPECT_FALSE(Row(account, "Reports"));
  auto renamed = Row(account, "Berichte 2026");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Berichte 2026");
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(deleted_, std::vector<std::string>{"Reports"});
  }
  auto nested_after = Row(account, "Projekte/Übersicht/日本");
  ASSERT_TRUE(nested_after);
  EXPECT_EQ(nested_after->FolderLevel, 2);
  auto pushed = Pushed("FOLDER");
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(Names(pushed[1]["folders"]), std::set<std::string>{"Berichte 2026"});
  EXPECT_EQ(Names(pushed[1]["deleted_folders"]), std::set<std::string>{"Reports"});
}

// A stored copy of the folder: one only this machine holds (an outbox record) or one of the
// server's (with its UID).
store::KezEmail StoreCopy(const store::EmailAccount& account, int64_t folder, const std::string& message_id,
                          bool local, const std::string& uid) {
  store::KezEmail e;
  e.EmailAccountId = account.Id;
  e.FolderId = folder;
  e.KezUserId = static_cast<int>(kUser);
  e.MessageId = message_id;
  e.IsLocal = local;
  e.UniqueIdentifier = uid;
  EXPECT_TRUE(store::AddKezEmail(e));
  return e;
}

// A mailbox gone from the server's list takes its server copies with its row, not the mail
// only this machine holds: that moves, without the UID of the folder it left, to the drafts
// folder that stays. While no other drafts folder is known (a light sync finding the drafts
// mailbox renamed), the row holding it stays.
TEST_F(ImapAccountTest, UnsentMailOutlivesItsFolder) {
  auto c = Connect(*special_, "su7");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Queue"));
  auto account = AddAccount(*special_, "su7");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  auto queue = Row(account, "Queue");
  auto drafts = Row(account, "Drafts");
  ASSERT_TRUE(queue && drafts);
  auto waiting = StoreCopy(account, queue->Id, "waiting@x", true, "");
  auto failed = StoreCopy(account, queue->Id, "failed@x", true, "3");
  auto held = StoreCopy(account, queue->Id, "held@x", false, "4");
  ASSERT_TRUE(c->Delete("Queue"));
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  EXPECT_FALSE(Row(account, "Queue"));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(deleted_, std::vector<std::string>{"Queue"});
  }
  for (const auto& kept : {waiting, failed}) {
    auto row = store::GetKezEmailById(kept.Id);
    ASSERT_TRUE(row) << kept.MessageId;
    EXPECT_EQ(row->FolderId, drafts->Id) << kept.MessageId;
    EXPECT_EQ(row->UniqueIdentifier, "") << kept.MessageId;
  }
  auto server_copy = store::GetKezEmailById(held.Id);
  EXPECT_TRUE(!server_copy || server_copy->FolderId == queue->Id) << "a server copy goes with its folder";

  auto p = Connect(*plain_, "pl5");
  ASSERT_TRUE(p);
  auto light = AddAccount(*plain_, "pl5");
  ASSERT_TRUE(SyncFolders(light, Settings(light), false, false, false, false, 0));
  auto light_drafts = Row(light, "Drafts");
  ASSERT_TRUE(light_drafts);
  auto unsent = StoreCopy(light, light_drafts->Id, "unsent@x", true, "");
  ASSERT_TRUE(p->Rename("Drafts", "Brouillons"));
  const size_t folder_pushes = Pushed("FOLDER").size();
  ASSERT_TRUE(JustSyncFolders(light, Settings(light)));
  ASSERT_TRUE(Row(light, "Brouillons"));
  EXPECT_TRUE(Row(light, "Drafts")) << "no other drafts folder takes its unsent mail";
  EXPECT_EQ(store::GetKezEmailById(unsent.Id)->FolderId, light_drafts->Id);
  auto pushed = Pushed("FOLDER");
  ASSERT_EQ(pushed.size(), folder_pushes + 1);
  EXPECT_EQ(Names(pushed.back()["folders"]), std::set<std::string>{"Brouillons"});
  EXPECT_TRUE(pushed.back()["deleted_folders"].empty());
}

// A delivered message the server would not take into Sent is listed in Sent from this machine
// alone: it is no unsent mail. When Sent leaves the server's list it never moves to Drafts; it
// follows Sent to a folder the program takes for sent mail, and while there is none its row stays.
TEST_F(ImapAccountTest, ADeliveredMessageOnlyThisMachineHoldsStaysSentMail) {
  auto p = Connect(*plain_, "pl6");
  ASSERT_TRUE(p);
  auto account = AddAccount(*plain_, "pl6");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  auto sent = Row(account, "Sent");
  auto drafts = Row(account, "Drafts");
  ASSERT_TRUE(sent && drafts);
  auto delivered = StoreCopy(account, sent->Id, "delivered@x", true, "");

  ASSERT_TRUE(p->Rename("Sent", "Gesendet"));
  ASSERT_TRUE(JustSyncFolders(account, Settings(account)));
  EXPECT_TRUE(Row(account, "Sent")) << "no other sent folder takes the delivered message";
  EXPECT_EQ(store::GetKezEmailById(delivered.Id)->FolderId, sent->Id);

  ASSERT_TRUE(p->Rename("Gesendet", "[Gmail]/Sent Mail"));
  ASSERT_TRUE(JustSyncFolders(account, Settings(account)));
  EXPECT_FALSE(Row(account, "Sent"));
  auto renamed = Row(account, "[Gmail]/Sent Mail");
  ASSERT_TRUE(renamed);
  auto row = store::GetKezEmailById(delivered.Id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FolderId, renamed->Id);
  EXPECT_NE(row->FolderId, drafts->Id);
}

// The version before stored a folder under its mailbox's name cut at the blanks ("Notes" for
// "Notes "), which no command reached. After the update the row takes the server's name in place,
// with what only this computer holds in it, and the mailbox's message is listed there. Where two
// mailboxes cut to one row's name ("A " and " A"), neither takes it over: each gets a row of its
// own and its message.
TEST_F(ImapAccountTest, ARowTheVersionBeforeNamedWithoutItsBlanksFindsItsMailbox) {
  runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  auto c = Connect(*special_, "su8");
  ASSERT_TRUE(c);
  for (const auto& [box, id] : {std::pair{"Notes ", "notes@x"}, std::pair{"A ", "a1@x"}}) {
    ASSERT_TRUE(c->Create(box));
    ASSERT_TRUE(c->Append(box, {}, std::nullopt, Message(id, id)));
  }
  auto account = AddAccount(*special_, "su8");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  auto notes = Row(account, "Notes ");
  ASSERT_TRUE(notes && Row(account, "A "));
  auto unsent = StoreCopy(account, notes->Id, "unsent@x", true, "");
  ASSERT_NO_FATAL_FAILURE(kez::testing::FolderNamesCutAsTheVersionBeforeCutThem());
  ASSERT_TRUE(Row(account, "Notes") && Row(account, "A"));
  ASSERT_TRUE(c->Create(" A"));
  ASSERT_TRUE(c->Append(" A", {}, std::nullopt, Message("a2@x", "a2@x")));

  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  // Each folder read as a visit to it reads it.
  for (const char* box : {"Notes ", "A ", " A"}) FetchAllEmails(kUser, account.Id, Md5Hex(box));
  WaitForBackgroundWork();
  auto holds = [&](const std::string& full_name, const std::string& message_id) {
    auto row = Row(account, full_name);
    if (!row) return false;
    auto n = store::GetAllKezEmailTotal({{"FolderId", db::V(row->Id)}, {"MessageId", db::V(message_id)}});
    return n && *n == 1;
  };
  auto taken = Row(account, "Notes ");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Id, notes->Id);
  EXPECT_EQ(taken->Identifier, Md5Hex("Notes "));
  EXPECT_EQ(taken->Name, "Notes");
  EXPECT_FALSE(Row(account, "Notes"));
  EXPECT_TRUE(holds("Notes ", "notes@x"));
  EXPECT_EQ(store::GetKezEmailById(unsent.Id)->FolderId, notes->Id);

  EXPECT_FALSE(Row(account, "A"));
  EXPECT_TRUE(holds("A ", "a1@x"));
  EXPECT_TRUE(holds(" A", "a2@x"));
  auto pushed = Pushed("FOLDER");
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(Names(pushed[1]["folders"]), (std::set<std::string>{"Notes ", "A ", " A"}));
  EXPECT_EQ(Names(pushed[1]["deleted_folders"]), (std::set<std::string>{"Notes", "A"}));
}

// A server that lists a mailbox under a name that is not valid modified UTF-7 (a bare "&") is
// sent that name as it sent it: the folder is read there and its message listed.
TEST_F(ImapAccountTest, AMailboxNameOutsideModifiedUtf7GoesBackAsTheServerSentIt) {
  runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  auto c = Connect(*special_, "su9");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("R&D"));
  ASSERT_TRUE(c->Append("R&D", {}, std::nullopt, Message("rd@x", "rd@x")));
  kez::testing::RawNameRelay relay(special_->plain_port(), "R&D", "R&-D");
  auto account = AddAccount(*special_, "su9", false, relay.port());
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  FetchAllEmails(kUser, account.Id, Md5Hex("R&D"));
  WaitForBackgroundWork();
  auto rd = Row(account, "R&D");
  ASSERT_TRUE(rd);
  auto n = store::GetAllKezEmailTotal({{"FolderId", db::V(rd->Id)}, {"MessageId", db::V(std::string("rd@x"))}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(ImapAccountTest, LightSyncAddsNewMailboxesByNameAndRestartsIdle) {
  auto c = Connect(*special_, "su3");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Old"));
  auto account = AddAccount(*special_, "su3");
  // Without stored rows the light sync runs the full one.
  ASSERT_TRUE(JustSyncFolders(account, Settings(account)));
  ASSERT_EQ(Rows(account).size(), 7u);
  EXPECT_TRUE(idle_restarts_.empty());

  ASSERT_TRUE(c->Create("Notes"));
  ASSERT_TRUE(c->Append("Notes", {}, std::nullopt, Message("n", "n@x")));
  ASSERT_TRUE(c->Delete("Old"));
  ASSERT_TRUE(JustSyncFolders(account, Settings(account)));
  auto notes = Row(account, "Notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->FolderType, "");
  EXPECT_EQ(notes->Delimeter, "");
  EXPECT_EQ(notes->Visible, 1);
  EXPECT_EQ(notes->Ordering, 6);
  EXPECT_EQ(notes->MailCount, 1u);
  EXPECT_FALSE(Row(account, "Old"));
  auto pushed = Pushed("FOLDER");
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(Names(pushed[1]["folders"]), std::set<std::string>{"Notes"});
  EXPECT_EQ(Names(pushed[1]["deleted_folders"]), std::set<std::string>{"Old"});
  std::lock_guard lk(mu_);
  EXPECT_EQ(idle_restarts_, std::vector<int64_t>{account.Id});
}

TEST_F(ImapAccountTest, StatusRefreshStoresAndPushesOnlyChangedCounts) {
  auto c = Connect(*special_, "su4");
  ASSERT_TRUE(c);
  auto account = AddAccount(*special_, "su4");
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  auto updates = [&] {
    std::vector<nlohmann::json> out;
    for (auto& d : Pushed("FOLDER_UPDATE")) {
      if (d["folder"]["full_name"] == "INBOX") out.push_back(d["folder"]);
    }
    return out;
  };
  EXPECT_TRUE(updates().empty()) << "an empty inbox keeps its zero counts";

  ASSERT_TRUE(c->Append("INBOX", {"\\Seen"}, std::nullopt, Message("1", "1@x")));
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("2", "2@x")));
  FetchAllEmailFoldersStatus(kUser, account.Id, "");
  auto inbox = Row(account, "INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->MailCount, 2u);
  EXPECT_EQ(inbox->Unseen, 1u);
  auto pushed = updates();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["mail_count"], 2);
  EXPECT_EQ(pushed[0]["unseen"], 1);

  // Same counts: nothing stored or pushed. A changed unseen count alone is enough.
  FetchAllEmailFoldersStatus(kUser, account.Id, inbox->Identifier);
  EXPECT_EQ(updates().size(), 1u);
  ASSERT_TRUE(c->Select("INBOX", false));
  auto uids = c->UidSearch(imap::SearchCriteria().Unseen());
  ASSERT_TRUE(uids && uids->size() == 1);
  ASSERT_TRUE(c->UidStore(imap::SeqSet{(*uids)[0]}, imap::StoreOp::Add, {"\\Seen"}, true));
  FetchAllEmailFoldersStatus(kUser, account.Id, inbox->Identifier);
  pushed = updates();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1]["unseen"], 0);
  EXPECT_EQ(Row(account, "INBOX")->Unseen, 0u);

  // An identifier no folder has (the virtual encrypted folder's) runs the light sync instead.
  ASSERT_TRUE(c->Create("Later"));
  FetchAllEmailFoldersStatus(kUser, account.Id, Md5Hex("Encrypted"));
  EXPECT_TRUE(Row(account, "Later"));
}

TEST_F(ImapAccountTest, AccountsThatCannotLogInArePushedOncePerFolderCall) {
  auto a = AddAccount(*special_, "su5");
  auto b = AddAccount(*plain_, "pl3");
  for (const auto& acc : {a, b}) {
    auto s = Settings(acc);
    s.IsAuthenticated = 0;
    ASSERT_TRUE(store::UpdateEmailSettingsById(s));
  }
  auto failures = [&] { return Pushed("EMAIL_AUTHENTICATION_FAILED"); };
  FetchAllEmailFolders(kUser, false, false, false);
  auto pushed = failures();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["success"], false);
  EXPECT_EQ(pushed[0]["use_oauth"], false);
  FetchAllEmailFolders(kUser, false, false, true);
  EXPECT_EQ(failures().size(), 1u);
  FetchAllEmailFoldersStatus(kUser, 0, "");
  EXPECT_EQ(failures().size(), 3u);
  FetchAllEmails(kUser, 0, "");
  EXPECT_EQ(failures().size(), 5u);
  EXPECT_TRUE(Rows(a).empty());
}

}  // namespace
}  // namespace kez::sync

namespace kez::sync {
namespace {

using namespace testing;

TEST_F(ImapAccountTest, FolderSyncDownloadsTheInboxFirstPageThenStartsIdle) {
  runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  auto c = Connect(*special_, "su6");
  ASSERT_TRUE(c);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("in", "in" + std::to_string(i) + "@x")));
  ASSERT_TRUE(c->Append("Sent", {"\\Seen"}, std::nullopt, Message("out", "out@x")));
  // Another mailbox than the inbox, shown as "INBOX".
  ASSERT_TRUE(c->Create("INBOX "));
  ASSERT_TRUE(c->Append("INBOX ", {}, std::nullopt, Message("aside", "aside@x")));
  auto account = AddAccount(*special_, "su6");
  auto stored_in = [&](const std::string& full_name) -> int64_t {
    auto row = Row(account, full_name);
    if (!row) return -1;
    auto n = store::GetAllKezEmailTotal({{"FolderId", db::V(row->Id)}});
    return n ? *n : -1;
  };
  std::vector<std::pair<std::string, int64_t>> idle_started;  // folder, inbox copies at that time
  FolderSyncContext ctx;
  ctx.StartImapIdleFolder = [&](const store::EmailAccount&, const store::EmailSettings&, const store::EmailFolder& f) {
    std::lock_guard lk(mu_);
    idle_started.emplace_back(f.FullName, stored_in("INBOX"));
  };
  BindContext(std::move(ctx));

  ASSERT_TRUE(SyncFolders(account, Settings(account), true, false, false, true, 0));
  // The first pages download in the background, after the pass.
  WaitForBackgroundWork();
  EXPECT_EQ(stored_in("INBOX"), 3);
  EXPECT_EQ(stored_in("Sent"), 0) << "a new folder other than the inbox is not downloaded";
  EXPECT_EQ(stored_in("INBOX "), 0);
  auto aside = Row(account, "INBOX ");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->Name, "INBOX");
  EXPECT_EQ(aside->FolderType, "unknown");
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(idle_started, (std::vector<std::pair<std::string, int64_t>>{{"INBOX", 3}}));
  }

  // Known folders are downloaded whatever the flag says, when they hold messages already.
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("in", "in4@x")));
  ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
  WaitForBackgroundWork();
  EXPECT_EQ(stored_in("INBOX"), 4);
  EXPECT_EQ(stored_in("Sent"), 0);
  EXPECT_EQ(stored_in("INBOX "), 0);
  std::lock_guard lk(mu_);
  EXPECT_EQ(idle_started.size(), 1u);
}

}  // namespace
}  // namespace kez::sync
