// Attachment rows of one message held by two accounts of one user: every query and write is the
// account's own, a copy that goes hands its rows to another copy of its account, two writes at
// once leave one set, rows of a last copy that went wait for the next copy, and rows left without
// their copy find their owner at start-up by statements that read no table once per row.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "db/transaction.h"
#include "store/email_attachment.h"
#include "support/mail_store_fixture.h"

namespace kez::store::testing {
namespace {

// The statements of every connection opened while it lives (SQLite hands each new connection to
// it): their text, how often each ran and the last run with its values in place.
class StatementTrace {
 public:
  struct Run {
    int times = 0;
    std::string expanded;
  };
  StatementTrace() {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
  }
  ~StatementTrace() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach));
    current_ = nullptr;
  }
  std::map<std::string, Run> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  static int Attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Seen, nullptr);
    return SQLITE_OK;
  }
  static int Seen(unsigned, void*, void* p, void* x) {
    const std::string text = static_cast<const char*>(x);
    if (!current_ || text.starts_with("--") || text.find("email_attachment") == std::string::npos) return 0;
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    std::lock_guard lk(current_->mu_);
    auto& run = current_->runs_[text];
    ++run.times;
    run.expanded = expanded ? expanded : text;
    sqlite3_free(expanded);
    return 0;
  }
  static inline StatementTrace* current_ = nullptr;
  std::mutex mu_;
  std::map<std::string, Run> runs_;
};

class EmailAttachmentTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    a = Account("a@x.org");
    b = Account("b@x.org");
    const int64_t a_inbox = Folder(a, "INBOX", "inbox"), a_work = Folder(a, "Work");
    const int64_t b_inbox = Folder(b, "INBOX", "inbox");
    a1 = Email(a, a_inbox, Conversation(a, "list"), kMid, 1).Id;
    a2 = Email(a, a_work, Conversation(a, "list-work"), kMid, 1).Id;
    b1 = Email(b, b_inbox, Conversation(b, "list-b"), kMid, 1).Id;
    Identify(a, kMid, "AAAAAAAAAAAAAAAAAAAA");
    Identify(b, kMid, "BBBBBBBBBBBBBBBBBBBB");
  }
  void Identify(int64_t account, const std::string& mid, const std::string& identifier) {
    auto d = GetKezEmailDataByMessageId(account, mid);
    ASSERT_TRUE(d);
    d->Identifier = identifier;
    ASSERT_TRUE(UpdateKezEmailDataById(*d));
  }
  // A file of the message as the download and the opening place it: below the account's mail
  // folder, in the folder named after the content record.
  static std::string PartPath(const std::string& identifier, const std::string& name, const char* kind = "attachment") {
    return "/mail/ACCOUNT/" + std::string(kind) + "/" + identifier + "/" + name;
  }
  int64_t Row(int64_t email_id, const std::string& name, const std::string& path, const std::string& mid = kMid) {
    EmailAttachment r;
    r.EmailId = email_id;
    r.MessageId = mid;
    r.FileName = name;
    r.AttachmentPath = path;
    r.KezUserId = 7;
    EXPECT_TRUE(AddEmailAttachment(r));
    return r.Id;
  }
  // name -> the copy the row belongs to, for every row of the Message-ID.
  std::map<std::string, int64_t> Owners(const std::string& mid = kMid) {
    std::map<std::string, int64_t> out;
    auto rows = GetAllEmailAttachment({.filter = {{"MessageId", db::V(mid)}}, .limit = -1});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out[r.FileName] = r.EmailId;
    return out;
  }
  static std::vector<std::string> Names(const Result<std::vector<EmailAttachment>>& rows) {
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.FileName);
    return out;
  }
  static std::vector<EmailAttachment> Parts(std::initializer_list<const char*> names) {
    std::vector<EmailAttachment> out;
    for (const char* n : names) {
      EmailAttachment r;
      r.FileName = n;
      r.AttachmentPath = PartPath("AAAAAAAAAAAAAAAAAAAA", n);
      r.KezUserId = 7;
      out.push_back(r);
    }
    return out;
  }

  static constexpr const char* kMid = "list@x";
  static constexpr int64_t kGoneCopy = 999999;  // the id of a copy that went
  void LeaveRowsWithoutTheirCopy();
  int64_t a = 0, b = 0, a1 = 0, a2 = 0, b1 = 0;
};

// Each account's rows of the message, and each account's row left behind by a copy that went
// (as earlier versions left them): whatever one account's query takes, the other's stay.
TEST_F(EmailAttachmentTest, EveryQueryByMessageIdIsTheAccountsOwn) {
  auto lay_out = [&] {
    ASSERT_TRUE(db::Exec("DELETE FROM email_attachment"));
    Row(a1, "a.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin"));
    Row(kGoneCopy, "a-left.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a-left.bin"));
    Row(b1, "b.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b.bin"));
    Row(kGoneCopy + 1, "b-left.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b-left.bin", "decrypted"));
    // A compose upload is no message's.
    EmailAttachment upload;
    upload.FileName = "upload.bin";
    upload.AttachmentPath = "/tmp/upload.bin";
    ASSERT_TRUE(AddEmailAttachment(upload));
  };
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::set<std::string> left;  // names of the rows of the message left afterwards
  };
  const std::vector<Case> cases = {
      {"the message's rows of account a", [&] { return DeleteKezEmailAttachmentsByMessageId(a, kMid); },
       {"b.bin", "b-left.bin"}},
      {"the message's rows of account b", [&] { return DeleteKezEmailAttachmentsByMessageId(b, kMid); },
       {"a.bin", "a-left.bin"}},
      {"the rows of account a", [&] { return DeleteAccountAttachmentRows(a); }, {"b.bin", "b-left.bin"}},
      {"the rows of account b", [&] { return DeleteAccountAttachmentRows(b); }, {"a.bin", "a-left.bin"}},
      {"the last copy of account b", [&] { return DeleteEmailAttachmentsOfCopy(b1, b, kMid); },
       {"a.bin", "a-left.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out();
    ASSERT_TRUE(c.run());
    std::set<std::string> left;
    for (const auto& [name, _] : Owners()) left.insert(name);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment WHERE file_name = 'upload.bin'"), 1);
  }

  lay_out();
  // A row left behind is still its account's message's, and no other account's.
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kMid)), (std::vector<std::string>{"a.bin", "a-left.bin"}));
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(b, kMid)), (std::vector<std::string>{"b.bin", "b-left.bin"}));
  auto paths = GetAccountAttachmentPaths(b);
  ASSERT_TRUE(paths);
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{PartPath("BBBBBBBBBBBBBBBBBBBB", "b.bin"),
                                              PartPath("BBBBBBBBBBBBBBBBBBBB", "b-left.bin", "decrypted")}));
}

TEST_F(EmailAttachmentTest, ACopyThatGoesHandsItsRowsToAnotherCopyOfItsAccount) {
  Row(a1, "a.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin"));
  Row(a1, "logo.png", PartPath("AAAAAAAAAAAAAAAAAAAA", "logo.png"));
  Row(b1, "b.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b.bin"));

  ASSERT_TRUE(DeleteKezEmailWithoutCommonData(a1));
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"a.bin", a2}, {"logo.png", a2}, {"b.bin", b1}}));
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kMid)), (std::vector<std::string>{"a.bin", "logo.png"}));

  // The account's last copy takes its rows; the other account's stay.
  ASSERT_TRUE(DeleteKezEmail(*GetKezEmailById(a2)));
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"b.bin", b1}}));
  // A copy without another of its account keeps its rows (the store has none to hand them to).
  ASSERT_TRUE(DeleteKezEmailWithoutCommonData(b1));
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"b.bin", b1}}));
}

TEST_F(EmailAttachmentTest, WritingTheRowsOfAMessage) {
  Row(a1, "old.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "old.bin"));
  Row(kGoneCopy, "left.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "left.bin"));
  Row(b1, "b.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b.bin"));

  // Kept: the account has rows, so none are added; its row left behind is taken up by the copy.
  auto kept = ReplaceEmailAttachments(a, kMid, a2, Parts({"new.bin"}), AttachmentRows::KeepExisting);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->owner, a2);
  EXPECT_TRUE(kept->added.empty());
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"old.bin", a1}, {"left.bin", a2}, {"b.bin", b1}}));

  // Replaced: the account's rows go, the new ones belong to the copy given.
  auto replaced = ReplaceEmailAttachments(a, kMid, a2, Parts({"new.bin", "new.png"}), AttachmentRows::Replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->added.size(), 2u);
  EXPECT_TRUE(replaced->failed.empty());
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"new.bin", a2}, {"new.png", a2}, {"b.bin", b1}}));

  // A copy that went meanwhile: the rows belong to the account's earliest copy.
  replaced = ReplaceEmailAttachments(a, kMid, kGoneCopy, Parts({"late.bin"}), AttachmentRows::Replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->owner, a1);
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"late.bin", a1}, {"b.bin", b1}}));

  // An account without a copy of the message gets no rows.
  const int64_t c = Account("c@x.org");
  KezEmailData d;
  d.EmailAccountId = c;
  d.MessageId = kMid;
  ASSERT_TRUE(AddKezEmailData(d));
  auto none = ReplaceEmailAttachments(c, kMid, 0, Parts({"c.bin"}), AttachmentRows::KeepExisting);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->owner, 0);
  EXPECT_TRUE(none->added.empty());
  EXPECT_EQ(Owners().size(), 2u);

  // The rows of a message without any yet under KeepExisting.
  Email(a, Folder(a, "Other"), Conversation(a, "fresh"), "fresh@x", 1);
  auto first = ReplaceEmailAttachments(a, "fresh@x", 0, Parts({"f.bin"}), AttachmentRows::KeepExisting);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->added.size(), 1u);
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, "fresh@x")), std::vector<std::string>{"f.bin"});
}

// Stores of one message from two threads at once (two folder passes, each outside a write batch):
// one set of rows, whichever ends last.
// A row taken over is one write: when its second half is refused, both rows stay as they were,
// never two rows naming one file (the one deleted later would take the other's file with it).
TEST_F(EmailAttachmentTest, ATakeOverRefusedHalfWayChangesNothing) {
  const int64_t upload = Row(0, "scan.png", "/uploads/scan.png", "");
  const std::string part_path = PartPath("AAAAAAAAAAAAAAAAAAAA", "scan.png");
  const int64_t part = Row(a1, "scan.png", part_path);
  auto keep = GetEmailAttachmentById(upload);
  ASSERT_TRUE(keep);
  ASSERT_TRUE(db::Exec("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON email_attachment "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(TakeOverAttachmentRow(*keep, part));
  ASSERT_TRUE(db::Exec("DROP TRIGGER refuse_delete"));
  auto after = GetEmailAttachmentById(upload);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AttachmentPath, "/uploads/scan.png");
  EXPECT_EQ(after->EmailId, 0);
  EXPECT_TRUE(GetEmailAttachmentById(part));

  auto moved = TakeOverAttachmentRow(*keep, part);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(*moved);
  after = GetEmailAttachmentById(upload);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AttachmentPath, part_path);
  EXPECT_EQ(after->EmailId, a1);
  EXPECT_FALSE(GetEmailAttachmentById(part));
}

// Two rows exchange what they name in one write, each keeping its id: both messages still list
// their file. A row that is no longer what was read (its file or copy changed) stops the exchange
// whole.
TEST_F(EmailAttachmentTest, TwoRowsExchangeWhatTheyNameOrNothingChanges) {
  const std::string old_path = PartPath("AAAAAAAAAAAAAAAAAAAA", "scan.png");
  const std::string new_path = PartPath("BBBBBBBBBBBBBBBBBBBB", "scan.png");
  const int64_t named = Row(a1, "scan.png", old_path);
  const int64_t part = Row(a2, "scan.png", new_path, "draft@x");
  auto a = GetEmailAttachmentById(named);
  auto b = GetEmailAttachmentById(part);
  ASSERT_TRUE(a && b);

  auto stale = *b;
  stale.AttachmentPath = "/elsewhere/scan.png";
  auto refused = ExchangeAttachmentRows(*a, stale);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(*refused);
  EXPECT_EQ(GetEmailAttachmentById(named)->AttachmentPath, old_path) << "the first half undone";
  EXPECT_EQ(GetEmailAttachmentById(named)->EmailId, a1);

  auto done = ExchangeAttachmentRows(*a, *b);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  auto after_a = GetEmailAttachmentById(named);
  auto after_b = GetEmailAttachmentById(part);
  ASSERT_TRUE(after_a && after_b);
  EXPECT_EQ(after_a->EmailId, a2);
  EXPECT_EQ(after_a->AttachmentPath, new_path);
  EXPECT_EQ(after_a->MessageId, b->MessageId);
  EXPECT_EQ(after_b->EmailId, a1);
  EXPECT_EQ(after_b->AttachmentPath, old_path);
  EXPECT_EQ(after_b->MessageId, a->MessageId);
  auto again = ExchangeAttachmentRows(*a, *b);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the rows read before no longer are what they were";
}

// An upload's row goes only while it is still the unlinked upload that was read: one a send or a
// draft save took over meanwhile (linked, or naming another file) stays, as does another user's.
TEST_F(EmailAttachmentTest, AnUploadRowGoesOnlyWhileItIsStillThatUpload) {
  struct Case {
    const char* name;
    int64_t kez_user;
    std::string path;
    bool taken_over;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"still the upload", 7, "/uploads/a.png", false, true},
      {"taken over by a record", 7, "/uploads/a.png", true, false},
      {"another file named", 7, "/uploads/other.png", false, false},
      {"another user's", 8, "/uploads/a.png", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t upload = Row(0, "a.png", "/uploads/a.png", "");
    if (c.taken_over) {
      const int64_t part = Row(a1, "a.png", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.png"));
      auto keep = GetEmailAttachmentById(upload);
      ASSERT_TRUE(keep);
      ASSERT_TRUE(TakeOverAttachmentRow(*keep, part));
    }
    auto gone = DeleteUnlinkedUpload(upload, c.kez_user, c.path);
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(*gone, c.gone);
    EXPECT_EQ(GetEmailAttachmentById(upload).has_value(), !c.gone);
    (void)db::Exec("DELETE FROM email_attachment");
  }
}

TEST_F(EmailAttachmentTest, TwoWritesAtOnceLeaveOneSet) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (auto mode : {AttachmentRows::Replace, AttachmentRows::KeepExisting}) {
      ASSERT_TRUE(db::Exec("DELETE FROM email_attachment"));
      std::atomic<int> ready{0};
      auto write = [&](int64_t copy) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        auto w = ReplaceEmailAttachments(a, kMid, copy, Parts({"one.bin", "two.bin"}), mode);
        EXPECT_TRUE(w) << (w ? "" : w.error().message);
      };
      std::thread first(write, a1), second(write, a2);
      first.join();
      second.join();
      EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kMid)).size(), 2u);
    }
  }
}

// Rows earlier versions left with a copy that went: each goes to the earliest copy of the account
// whose content record names its file; a second row of a file already named, and a row no
// account can own, go. A second run changes nothing.
// Rows as earlier versions and archiving leave them: one for each way the start-up settles a
// row (given to a copy, dropped for a file named already, kept for the next copy, dropped with
// no record naming its file) and a compose upload it leaves alone.
void EmailAttachmentTest::LeaveRowsWithoutTheirCopy() {
  Row(a2, "a.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin"));
  Row(kGoneCopy, "left.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "left.bin"));
  Row(kGoneCopy, "opened.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "opened.bin", "decrypted"));
  Row(kGoneCopy, "a-again.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin"));
  Row(kGoneCopy, "b-left.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b-left.bin"));
  // The id of a live copy of another message names no copy of this one.
  const int64_t other = Email(a, Folder(a, "Other"), Conversation(a, "other"), "other@x", 1).Id;
  Row(other, "misnamed.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "misnamed.bin"));
  Row(kGoneCopy, "nowhere.bin", "/elsewhere/nowhere.bin");
  // A message whose content record is still there but no copy is (its copy was archived, say):
  // its row waits for the message's next copy.
  KezEmailData gone;
  gone.EmailAccountId = a;
  gone.MessageId = "gone@x";
  gone.Identifier = "GGGGGGGGGGGGGGGGGGGG";
  ASSERT_TRUE(AddKezEmailData(gone));
  Row(kGoneCopy, "gone.bin", PartPath("GGGGGGGGGGGGGGGGGGGG", "gone.bin"), "gone@x");
  EmailAttachment upload;
  upload.FileName = "upload.bin";
  upload.AttachmentPath = "/tmp/upload.bin";
  ASSERT_TRUE(AddEmailAttachment(upload));
}

TEST_F(EmailAttachmentTest, RowsLeftWithoutTheirCopyFindTheirOwnerAtStart) {
  ASSERT_NO_FATAL_FAILURE(LeaveRowsWithoutTheirCopy());

  auto settled = ReownAttachmentRows();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->reowned, 4);
  EXPECT_EQ(settled->kept, 1);
  std::sort(settled->dropped_paths.begin(), settled->dropped_paths.end());
  EXPECT_EQ(settled->dropped_paths,
            (std::vector<std::string>{"/elsewhere/nowhere.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin")}));
  EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"a.bin", a2},
                                                       {"left.bin", a1},
                                                       {"opened.bin", a1},
                                                       {"b-left.bin", b1},
                                                       {"misnamed.bin", b1}}));
  EXPECT_EQ(Owners("gone@x"), (std::map<std::string, int64_t>{{"gone.bin", kGoneCopy}}));
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, "gone@x")), std::vector<std::string>{"gone.bin"});
  EXPECT_EQ(GetAllEmailAttachment({.filter = {{"FileName", db::V("upload.bin")}}, .limit = -1})->size(), 1u);
  // The file of the second row is still the first row's.
  EXPECT_EQ(MessageFileNamed(PartPath("AAAAAAAAAAAAAAAAAAAA", "a.bin")), true);
  EXPECT_EQ(MessageFileNamed("/elsewhere/nowhere.bin"), false);

  auto again = ReownAttachmentRows();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reowned, 0);
  EXPECT_EQ(again->kept, 1);
  EXPECT_TRUE(again->dropped_paths.empty());
  EXPECT_EQ(Owners().size(), 5u);
}

// Every statement the start-up's settling runs, as SQLite planned it: each runs for every kept
// row, so none may read a table through, except the one pass over the rows themselves.
TEST_F(EmailAttachmentTest, SettlingAtStartReadsNoTableOncePerRow) {
  ASSERT_NO_FATAL_FAILURE(LeaveRowsWithoutTheirCopy());
  // More rows that no record names: the removal runs once for each.
  for (int i = 0; i < 3; ++i) Row(kGoneCopy, "more.bin", "/elsewhere/more" + std::to_string(i) + ".bin");
  StatementTrace trace;
  std::jthread([] { ASSERT_TRUE(ReownAttachmentRows()); }).join();  // a connection of its own, traced
  const auto runs = trace.Runs();
  ASSERT_FALSE(runs.empty());
  int per_row = 0;
  for (const auto& [text, run] : runs) {
    auto plan = db::QueryRaw("EXPLAIN QUERY PLAN " + run.expanded);
    ASSERT_TRUE(plan) << run.expanded;
    if (run.times > 1) ++per_row;
    for (const auto& step : plan->rows) {
      const std::string detail = db::ToText(step.back());
      if (!detail.starts_with("SCAN ") || detail == "SCAN CONSTANT ROW") continue;
      const bool one_pass = run.times == 1 && db::ToInt(step[1]) == 0 && detail.starts_with("SCAN email_attachment");
      EXPECT_TRUE(one_pass) << detail << " in (run " << run.times << " times) " << text;
    }
  }
  EXPECT_GT(per_row, 0);  // the trace saw the statements that run for each row
}

// The account's last copy of a message goes while its content record stays (it was archived):
// its rows stay the message's, listed for the account and taken up by the next copy of the
// message in that account however that copy is stored; the other account's rows are neither
// listed nor taken.
TEST_F(EmailAttachmentTest, RowsOfTheLastCopyThatWentFollowTheContent) {
  const int64_t inbox = Folder(a, "Lists"), archive = Folder(a, "Archive", "archive");
  const int64_t conversation = Conversation(a, "archived");
  auto next_copy = [&] { return Email(a, archive, conversation, kMid, 2).Id; };
  // The next copy stored with the message's parts written again; `added` rows are expected.
  auto stored_whole = [&](AttachmentRows mode, size_t added) {
    const int64_t copy = next_copy();
    auto w = ReplaceEmailAttachments(a, kMid, copy, Parts({"plan.bin"}), mode);
    EXPECT_TRUE(w && w->added.size() == added);
    return copy;
  };
  struct Case {
    const char* what;
    // Stores the message's next copy in account a, if any; answers the copy the row of the
    // message should belong to afterwards (0: the copy that went).
    std::function<int64_t()> store;
    bool stray_stays;  // the row left behind is still there (else new rows took its place)
  };
  const std::vector<Case> cases = {
      {"header-only, its content already downloaded",
       [&] {
         const int64_t copy = next_copy();
         EXPECT_EQ(TakeUpAttachmentRows(copy), 1);
         return copy;
       },
       true},
      {"with its whole text, the rows kept", [&] { return stored_whole(AttachmentRows::KeepExisting, 0); }, true},
      {"with its body downloaded again, the rows replaced", [&] { return stored_whole(AttachmentRows::Replace, 1); },
       false},
      {"none yet: the start-up keeps the row",
       [&] {
         auto settled = ReownAttachmentRows();
         EXPECT_TRUE(settled && settled->kept == 1 && settled->reowned == 0 && settled->dropped_paths.empty());
         return int64_t{0};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::Exec("DELETE FROM email_attachment"));
    ASSERT_TRUE(db::Exec("DELETE FROM email WHERE email_account_id = ? AND message_id = ?", {db::V(a), db::V(kMid)}));
    // Account a's one copy, archived: it goes, its content record stays.
    const int64_t archived = Email(a, inbox, conversation, kMid, 1).Id;
    const int64_t stray = Row(archived, "plan.bin", PartPath("AAAAAAAAAAAAAAAAAAAA", "plan.bin"));
    Row(b1, "b.bin", PartPath("BBBBBBBBBBBBBBBBBBBB", "b.bin"));
    ASSERT_TRUE(DeleteKezEmailWithoutCommonData(archived));
    EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kMid)), std::vector<std::string>{"plan.bin"});
    EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(b, kMid)), std::vector<std::string>{"b.bin"});

    const int64_t owner = c.store();
    EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kMid)), std::vector<std::string>{"plan.bin"});
    EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(b, kMid)), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(Owners(), (std::map<std::string, int64_t>{{"plan.bin", owner ? owner : archived}, {"b.bin", b1}}));
    EXPECT_EQ(GetEmailAttachmentById(stray).has_value(), c.stray_stays);
  }
}

// A copy waiting for its UID that the server lists under another Message-ID: the account's rows
// of the message move with it, so the start-up finds them owned; the other account's rows of the
// old Message-ID stay where they are.
TEST_F(EmailAttachmentTest, RowsFollowACopyGivenTheServersMessageId) {
  constexpr const char* kOld = "original@x";
  constexpr const char* kNew = "server@x";
  const int64_t copy = Email(a, Folder(a, "Sent"), Conversation(a, "sent"), kOld, 3).Id;
  const int64_t b_copy = Email(b, Folder(b, "Lists"), Conversation(b, "sent-b"), kOld, 3).Id;
  Identify(a, kOld, "OOOOOOOOOOOOOOOOOOOO");
  Identify(b, kOld, "PPPPPPPPPPPPPPPPPPPP");
  Row(copy, "sent.bin", PartPath("OOOOOOOOOOOOOOOOOOOO", "sent.bin"), kOld);
  Row(kGoneCopy, "left.bin", PartPath("OOOOOOOOOOOOOOOOOOOO", "left.bin"), kOld);
  Row(b_copy, "b-sent.bin", PartPath("PPPPPPPPPPPPPPPPPPPP", "b-sent.bin"), kOld);

  {
    db::WriteTransaction tx;
    ASSERT_TRUE(tx.Begin());
    EXPECT_EQ(RenameAttachmentRowsMessageId(a, kOld, kNew), 2);
    auto e = GetKezEmailById(copy);
    ASSERT_TRUE(e);
    e->MessageId = kNew;
    ASSERT_TRUE(UpdateKezEmailById(*e));
    auto d = GetKezEmailDataByMessageId(a, kOld);
    ASSERT_TRUE(d);
    d->MessageId = kNew;
    ASSERT_TRUE(UpdateKezEmailDataById(*d));
    ASSERT_TRUE(tx.Commit());
  }
  auto settled = ReownAttachmentRows();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->reowned, 1);  // the row left behind, now found under the new Message-ID
  EXPECT_TRUE(settled->dropped_paths.empty());
  EXPECT_EQ(Owners(kNew), (std::map<std::string, int64_t>{{"left.bin", copy}, {"sent.bin", copy}}));
  EXPECT_EQ(Owners(kOld), (std::map<std::string, int64_t>{{"b-sent.bin", b_copy}}));
  EXPECT_EQ(Names(GetEmailAttachmentsOfMessage(a, kNew)), (std::vector<std::string>{"sent.bin", "left.bin"}));
  EXPECT_TRUE(Names(GetEmailAttachmentsOfMessage(a, kOld)).empty());
}

}  // namespace
}  // namespace kez::store::testing
