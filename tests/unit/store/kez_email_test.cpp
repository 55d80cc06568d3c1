// Message copies: thread-parent lookups, newest copies, UIDs, and deletes that keep what the
// same message in another of the user's accounts still needs.
#include <fstream>

#include "support/mail_store_fixture.h"
#include "store/email_attachment.h"
#include "store/copy_content.h"
#include "store/kez_email_data.h"
#include "store/recipient_email.h"

namespace kez::store::testing {
namespace {

using KezEmailTest = MailStoreTest;

// Exercises the stored message copies and the content, attachment, recipient and outbox rows that
// hang off them. Each test builds accounts, folders and conversations through the fixture, adds
// copies with Email, then calls one lookup or delete and judges it by return values and row
// counts. Copies belong to a folder, content records to an account, and recipients to a Message-ID
// across accounts, so what a delete may take depends on which copies are left. Email also leaves a
// content record behind, which several tests read or change straight after.
TEST_F(KezEmailTest, ThreadParentLookup) {
  int64_t acct = Account("a@x.org");
  int64_t other = Account("b@x.org");
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  int64_t conv = Conversation(acct, "t");
  auto root = Email(acct, inbox, conv, "root@x", 1);
  auto child = Email(acct, inbox, conv, "child@x", 2);
  // This id holds a percent sign, an underscore and a backslash, which all act specially in a LIKE
  // pattern that escapes with a backslash. It must still be found by its literal text.
  auto odd = Email(acct, inbox, conv, "odd%_\\@x", 3);
  // child's stored References name the root; a reply to "late@x" names "mid@x".
  auto d = *GetKezEmailDataByMessageId(acct, "child@x");
  // No copy of "mid@x" exists in this account, so a hit on that id can come from child's
  // references alone.
  d.References = "<root@x> <mid@x>";
  ASSERT_TRUE(UpdateKezEmailDataById(d));
  auto od = *GetKezEmailDataByMessageId(acct, "odd%_\\@x");
  // "zz1@x" is what "zz_@x" would match if the underscore were left as a wildcard; the table below
  // expects no match.
  od.References = "<zz1@x>";
  ASSERT_TRUE(UpdateKezEmailDataById(od));
  // The other account does hold "mid@x". A lookup that forgot the account would return this copy
  // in the rows that expect 0.
  Email(other, Folder(other, "INBOX", "inbox"), Conversation(other, "o"), "mid@x", 1);

  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::string own;
    int64_t want;  // 0: no parent
  };
  // The rows also fix precedence. In the first, "root@x" is both a stored copy and part of child's
  // references, and the copy itself wins. An id standing alone in refs is not searched in stored
  // references, so {"mid@x"} gives 0, while the same id in second place gives child.
  const Case cases[] = {
      {"direct reference", {"nope@x", "root@x"}, "new@x", root.Id},
      {"own id stored already", {}, "child@x", child.Id},
      {"empty refs never match by references", {}, "mid@x", 0},
      {"single unknown ref gets no pattern", {"mid@x"}, "new@x", 0},
      {"second ref matched in references", {"unknown@x", "mid@x"}, "new@x", child.Id},
      {"own id matched in references", {"unknown@x"}, "mid@x", child.Id},
      {"wildcards are literal", {"unknown@x", "zz_@x"}, "new@x", 0},
      {"percent is literal", {"unknown@x", "%"}, "new@x", 0},
      {"odd id found literally", {}, "odd%_\\@x", odd.Id},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetKezEmailByMessageIdsOrReferences(acct, c.refs, c.own);
    ASSERT_TRUE(r) << r.error().message;
    // Finding no parent is a success holding an empty value, not an error, so the result is
    // checked first and the value inside it second.
    EXPECT_EQ(*r ? (*r)->Id : 0, c.want);
  }
}

TEST_F(KezEmailTest, NewestCopiesMaxUidAndSiblings) {
  int64_t acct = Account("a@x.org");
  int64_t f = Folder(acct, "INBOX", "inbox");
  int64_t g = Folder(acct, "Archive");
  int64_t c1 = Conversation(acct, "one"), c2 = Conversation(acct, "two");
  Email(acct, f, c1, "a", 10);
  auto b = Email(acct, f, c1, "b", 20);
  // Same time as b in the same conversation: a tie for newest returns both copies.
  auto b2 = Email(acct, f, c1, "b2", 20);
  auto c = Email(acct, f, c2, "c", 5);
  // Shares b's Message-ID, conversation and time but lies in another folder. It must stay out of
  // the newest copies of f and yet be b's sibling.
  auto sib = Email(acct, g, c1, "b", 20);
  // Newest is judged per conversation: c at 5 is older than everything in c1 and is still returned
  // for c2, while the copy at 10 loses to the two at 20.
  auto latest = GetLatestConversationsKezEmail(acct, f, {c1, c2});
  ASSERT_TRUE(latest);
  std::set<int64_t> ids;
  for (auto& e : *latest) ids.insert(e.Id);
  EXPECT_EQ(ids, (std::set<int64_t>{b.Id, b2.Id, c.Id}));
  // An empty list of conversations is refused rather than answered with an empty result.
  EXPECT_FALSE(GetLatestConversationsKezEmail(acct, f, {}));
  // Here the conversation comes before the folder, the reverse of the call above. Both are
  // int64_t, so a swap would compile.
  auto one = GetLatestConversationKezEmail(acct, c1, f);
  ASSERT_TRUE(one && *one);
  // b and b2 tie at 20, so the test checks the time and not which of the two came back.
  EXPECT_EQ((*one)->TimeSent, 20);

  auto sibs = GetKezEmailSiblings(b);
  ASSERT_TRUE(sibs);
  // The copy asked about is not listed among its own siblings; otherwise the size would be 2.
  ASSERT_EQ(sibs->size(), 1u);
  EXPECT_EQ(sibs->front().Id, sib.Id);
  EXPECT_TRUE(GetKezEmailSiblings(c)->empty());
}

TEST_F(KezEmailTest, SameMessageIdInTwoAccounts) {
  int64_t a = Account("a@x.org"), b = Account("b@x.org");
  int64_t fa = Folder(a, "INBOX", "inbox"), fb = Folder(b, "INBOX", "inbox");
  auto ea = Email(a, fa, Conversation(a, "s"), "shared@x", 1);
  auto eb = Email(b, fb, Conversation(b, "s"), "shared@x", 1);
  // Both accounts keep their own content record.
  auto da = GetKezEmailDataByMessageId(a, "shared@x");
  auto db_ = GetKezEmailDataByMessageId(b, "shared@x");
  ASSERT_TRUE(da && db_);
  EXPECT_NE(da->Id, db_->Id);
  KezEmailData dup;
  dup.EmailAccountId = a;
  dup.MessageId = "shared@x";
  EXPECT_FALSE(AddKezEmailData(dup));  // still one per account

  // Both rows carry the same MessageId, so EmailId is the one link set here that tells which
  // account an attachment belongs to.
  for (auto [email, acct] : {std::pair{ea, a}, std::pair{eb, b}}) {
    EmailAttachment att;
    att.EmailId = email.Id;
    att.MessageId = "shared@x";
    att.FileName = "f" + std::to_string(acct);
    ASSERT_TRUE(AddEmailAttachment(att));
  }
  // The call names no account: the recipients are stored once per Message-ID and serve both
  // copies.
  ASSERT_TRUE(StoreEmailRecipientsFromEmailHeader("shared@x", {{"From", "x@x.org"}}, ""));

  // Removing the message from account a leaves b's attachment and the shared recipients.
  ASSERT_TRUE(DeleteKezEmailAttachmentsByMessageId(a, "shared@x"));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment"), 1);
  ASSERT_TRUE(DeleteKezEmail(ea));
  // eb still names the message, so its recipient must outlive ea.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM recipient_email"), 1);
  EXPECT_EQ(GetAllEmailAttachment({.filter = {{"MessageId", db::V("shared@x")}}, .limit = -1})->front().EmailId, eb.Id);
  // The last copy anywhere takes the shared rows with it.
  ASSERT_TRUE(DeleteKezEmail(eb));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM recipient_email"), 0);
  // Nothing removed b's attachment explicitly; deleting the last copy did.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment"), 0);
  // eb still carries its old Id, but the row is gone, and deleting a missing copy fails.
  EXPECT_FALSE(DeleteKezEmail(eb));
}

TEST_F(KezEmailTest, DeleteWithoutCommonDataKeepsSharedRows) {
  int64_t a = Account("a@x.org");
  int64_t f = Folder(a, "INBOX", "inbox");
  auto e = Email(a, f, Conversation(a, "s"), "m@x", 1);
  EmailAttachment att;
  att.EmailId = e.Id;
  att.MessageId = "m@x";
  ASSERT_TRUE(AddEmailAttachment(att));
  KezEmailMeta meta;
  meta.EmailId = e.Id;
  // No such file is ever created, so the delete has to get past a missing request file.
  meta.RequestDataFilePath = (dir_ / "gone.request.json").string();
  ASSERT_TRUE(AddKezEmailMeta(meta));
  ASSERT_TRUE(DeleteKezEmailWithoutCommonData(e.Id));
  // The attachment stays even though no copy names the message any more; the outbox row and the
  // copy itself go.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_meta"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 0);
}

TEST_F(KezEmailTest, ContentPredicatesAndReaders) {
  struct Case {
    std::string type, enc, pw;
    bool symmetric;
  };
  // Lower-case "symmetric" is enough with both file names empty. The spelling with a capital S is
  // not, even with a data file, and neither is a password file by itself.
  const Case cases[] = {{"symmetric", "", "", true},
                        {"passwordless", "/e", "/p", true},
                        {"Symmetric", "/e", "", false},
                        {"", "", "/p", false}};
  for (auto& c : cases) {
    KezEmailData d;
    d.KezApiEncryptedMessageType = c.type;
    d.EncryptedDataFileName = c.enc;
    d.PasswordDataFileName = c.pw;
    EXPECT_EQ(d.IsSymmetricallyEncrypted(), c.symmetric) << c.type << c.enc << c.pw;
  }
  KezEmailMeta m;
  m.Status = "upload ";
  EXPECT_FALSE(m.Uploaded());
}

TEST_F(KezEmailTest, OutboxStateDeleteRemovesItsRequestFileAndSurvivesAGoneOne) {
  struct Case {
    const char* name;
    bool file_present;
    bool with_path;
  };
  const Case cases[] = {{"file present", true, true}, {"file already gone", false, true}, {"no request file", false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_ / (std::string(c.name) + ".request.json");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the delete looks for it.
    if (c.file_present) std::ofstream(path) << "{}";
    KezEmailMeta m;
    // Every round reuses EmailId 1, which works because each round deletes its row before the next
    // begins.
    m.EmailId = 1;
    m.Status = "upload";
    if (c.with_path) m.RequestDataFilePath = path.string();
    ASSERT_TRUE(AddKezEmailMeta(m));
    EXPECT_TRUE(DeleteKezEmailMeta(m.Id));
    EXPECT_FALSE(GetKezEmailMetaByEmailId(1));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // A missing row is an error, whereas a missing file above is not.
  EXPECT_FALSE(DeleteKezEmailMeta(999));
}

TEST_F(KezEmailTest, AttachmentRowsInlineMarkAndDelete) {
  struct Case {
    int inline_value;
    bool is_inline;
  };
  // Exactly 1 means inline. Testing for non-zero would wrongly accept 2 and -1.
  const Case cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
  for (auto& c : cases) {
    EmailAttachment a;
    a.Inline = c.inline_value;
    EXPECT_EQ(a.IsInline(), c.is_inline) << c.inline_value;
  }
  EmailAttachment a;
  a.FileName = "a.txt";
  a.AttachmentPath = "/uploads/a.txt";
  a.KezUserId = 7;
  ASSERT_TRUE(AddEmailAttachment(a));
  // User and path match and the id alone is wrong, so this shows that the id counts too. No match
  // is a success holding false, which is why the result and its value are checked separately.
  auto none = DeleteUnlinkedUpload(a.Id + 1, 7, a.AttachmentPath);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment"), 1);
  auto gone = DeleteUnlinkedUpload(a.Id, 7, a.AttachmentPath);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(GetEmailAttachmentById(a.Id));
}

// The content record goes with the copy that is the last of its message in the account when it
// goes, and only then; the other account's copy of the same Message-ID does not count.
TEST_F(KezEmailTest, DeleteCopyTakesTheRecordOnlyWithTheLastCopy) {
  int64_t a = Account("a@x.org"), b = Account("b@x.org");
  int64_t inbox = Folder(a, "INBOX", "inbox"), work = Folder(a, "Work");
  int64_t conv = Conversation(a, "s");
  auto first = Email(a, inbox, conv, "m@x", 1);
  auto second = Email(a, work, conv, "m@x", 2);
  Email(b, Folder(b, "INBOX", "inbox"), Conversation(b, "s"), "m@x", 3);
  // Saved now because the record will be gone when the id is compared.
  const int64_t record = GetKezEmailDataByMessageId(a, "m@x")->Id;

  // Three outcomes must be told apart: an error, success with nothing inside because the record
  // stays, and success holding the record that was removed.
  auto kept = DeleteKezEmailCopy(first.Id);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(*kept) << "another copy of the account still names the message";
  EXPECT_TRUE(GetKezEmailDataByMessageId(a, "m@x"));

  auto gone = DeleteKezEmailCopy(second.Id);
  ASSERT_TRUE(gone) << gone.error().message;
  ASSERT_TRUE(*gone);
  EXPECT_EQ((*gone)->Id, record);
  EXPECT_FALSE(GetKezEmailDataByMessageId(a, "m@x"));
  EXPECT_TRUE(GetKezEmailDataByMessageId(b, "m@x")) << "the other account's record is its own";

  // The repeat yields NotFound, unlike the empty success of the first delete, so a caller can tell
  // a kept record from a missing copy.
  auto again = DeleteKezEmailCopy(second.Id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

// A copy and its record are added together or not at all: a record the store refuses (the
// account holds one for the Message-ID already) leaves no copy behind.
TEST_F(KezEmailTest, CopyWithItsRecordIsAddedWholeOrNotAtAll) {
  int64_t a = Account("a@x.org");
  int64_t inbox = Folder(a, "INBOX", "inbox");
  Email(a, inbox, Conversation(a, "s"), "taken@x", 1);
  struct Case {
    std::string copy_id, record_id;
    bool added;
  };
  // In the second round the copy's own id is free and just the record clashes, so a copy left in
  // the table would mean the two inserts were not undone together.
  for (const Case& c : {Case{"new@x", "new@x", true}, Case{"other@x", "taken@x", false}}) {
    SCOPED_TRACE(c.copy_id);
    KezEmail e;
    e.EmailAccountId = a;
    e.FolderId = inbox;
    e.MessageId = c.copy_id;
    e.Identifier = "id-" + c.copy_id;
    e.KezUserId = 7;
    KezEmailData d;
    d.EmailAccountId = a;
    d.MessageId = c.record_id;
    d.KezUserId = 7;
    EXPECT_EQ(static_cast<bool>(AddKezEmailWithData(e, d)), c.added);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE message_id = '" + c.copy_id + "'"), c.added ? 1 : 0);
    // One record either way: in the first round the one just added, in the second the one Email
    // stored for "taken@x" beforehand.
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data WHERE message_id = '" + c.record_id + "'"), 1);
    EXPECT_EQ(e.Id > 0 && d.Id > 0, c.added);
  }
}

}  // namespace
}  // namespace kez::store::testing
