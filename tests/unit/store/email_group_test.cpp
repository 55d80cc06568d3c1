// Group updates over every copy of a message, flag reconciliation with what it reports for the
// pushes, copy moves, the folder listing, message-list pages and the sender's contact lookup.
#include <algorithm>
#include <map>
#include <set>

#include "support/mail_store_fixture.h"
#include "store/email_group.h"

namespace kez::store::testing {
namespace {

// The seeded copies differ from the group under test in one part of its key at a time: the
// account, the user or the Message-ID. An update that forgets one of these parts changes a row
// that the tests expect to stay untouched.
class EmailGroupTest : public MailStoreTest {
 protected:
  // An override replaces the base SetUp, so it has to be called explicitly, and before the seeding
  // that relies on it.
  void SetUp() override {
    MailStoreTest::SetUp();
    acct = Account("me@x.org");
    other = Account("me@y.org");
    inbox = Folder(acct, "INBOX", "inbox");
    archive = Folder(acct, "Archive", "archive");
    trash = Folder(acct, "Trash", "trash");
    conv = Conversation(acct, "topic");
    // One message in three folders of the account, the same Message-ID in another account and
    // under another user, and an unrelated message.
    for (auto f : {inbox, archive, trash}) Email(acct, f, conv, "shared@x", 100, "S", "s@x", 0);
    Email(other, Folder(other, "INBOX", "inbox"), Conversation(other, "o"), "shared@x", 100, "S", "s@x", 0);
    Email(acct, inbox, conv, "shared@x", 100, "S", "s@x", 0, /*kez_user=*/8);
    Email(acct, inbox, conv, "alone@x", 90, "S", "s@x", 0);
  }
  // (account, user, message, column) -> values of the copies, in row order.
  std::vector<int64_t> Column(const char* column, int64_t account, int user, const std::string& mid) {
    // A placeholder can stand for a value but not for a column name, so the column is joined into
    // the text and must be a literal from the tests. The other three inputs are bound.
    auto raw = db::QueryRaw(std::string("SELECT ") + column +
                                " FROM email WHERE email_account_id = ? AND kez_user_id = ? AND message_id = ? ORDER BY id",
                            {db::V(account), db::V(user), db::V(mid)});
    // ASSERT_TRUE returns without a value and would not compile in this function. After a failed
    // query the result is an empty vector, which also fails the caller's comparison.
    EXPECT_TRUE(raw);
    std::vector<int64_t> out;
    if (raw)
      for (auto& r : raw->rows) out.push_back(db::ToInt(r[0]));
    return out;
  }
  int64_t acct = 0, other = 0, inbox = 0, archive = 0, trash = 0, conv = 0;
};

// The group is every copy that shares account, user and Message-ID, whatever its folder: here the
// three copies of user 7 in INBOX, Archive and Trash.
TEST_F(EmailGroupTest, GroupUpdatesTouchEveryCopyOfTheGroupOnly) {
  struct Case {
    const char* name;
    const char* column;
    std::function<void(int)> set;
  };
  const Case cases[] = {
      {"read", "is_read", [&](int v) { MarkEmailGroupReadUnread(acct, 7, "shared@x", v); }},
      {"flagged", "is_flagged", [&](int v) { MarkEmailGroupFlaggedUnflagged(acct, 7, "shared@x", v); }},
      {"draft", "is_draft", [&](int v) { MarkEmailGroupAsDraft(acct, 7, "shared@x", v); }},
      {"read from a record", "is_read",
       [&](int v) {
         // Only the record is passed on, so account, user and Message-ID of the group have to come
         // from its fields. The lookup names no user, and the checks below hold only if it returns
         // one of user 7's copies.
         KezEmail e = *GetKezEmailByMessageId(acct, "shared@x");
         e.IsRead = v;
         e.IsFlagged = 0;
         UpdateEmailGroupFlags(e);
       }},
      {"flagged from a record", "is_flagged",
       [&](int v) {
         KezEmail e = *GetKezEmailByMessageId(acct, "shared@x");
         e.IsFlagged = v;
         UpdateEmailGroupFlags(e);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing 1 first matters because the rows start at 0, where writing 0 would prove nothing.
    // Ending on 0 also leaves the column clean for the later case that uses it again.
    for (int v : {1, 0}) {
      c.set(v);
      // Parentheses make three elements of value v, one for each folder; braces would make the two
      // elements 3 and v.
      EXPECT_EQ(Column(c.column, acct, 7, "shared@x"), std::vector<int64_t>(3, v));
      // The other account, the other user and the other message keep their zeros.
      EXPECT_EQ(Column(c.column, other, 7, "shared@x"), std::vector<int64_t>{0});
      EXPECT_EQ(Column(c.column, acct, 8, "shared@x"), std::vector<int64_t>{0});
      EXPECT_EQ(Column(c.column, acct, 7, "alone@x"), std::vector<int64_t>{0});
    }
  }
}

// The verified mark is read from the content row, which is looked up by account and Message-ID,
// and not from the copies as the read and flagged marks are.
TEST_F(EmailGroupTest, VerifiedMarkGoesToTheAccountsContentRow) {
  MarkEmailGroupIsVerified(acct, 7, "shared@x");
  EXPECT_EQ(GetKezEmailDataByMessageId(acct, "shared@x")->IsVerified, 1);
  EXPECT_EQ(GetKezEmailDataByMessageId(other, "shared@x")->IsVerified, 0);
  EXPECT_EQ(GetKezEmailDataByMessageId(acct, "alone@x")->IsVerified, 0);
}

// Checks two separate results of one call: the flags written to all copies of each message, and
// the returned changes, which name either conversations or single messages depending on the
// account's view setting.
TEST_F(EmailGroupTest, ServerFlagsWriteTheGroupAndPushOncePerConversation) {
  // A second message of the conversation, and one of another conversation, in the inbox.
  int64_t conv2 = Conversation(acct, "second");
  // This relies on the first seeded copy having the identifier "1". Adding mail ahead of it in
  // SetUp could change which row is found.
  auto a = *GetKezEmailByUquieuId(acct, "1", inbox);  // shared@x in the inbox
  auto b = Email(acct, inbox, conv, "b@x", 110, "S", "s@x", 0);
  auto c = Email(acct, inbox, conv2, "c@x", 120, "S", "s@x", 0);
  auto no_data = Email(acct, inbox, conv2, "nodata@x", 130, "S", "s@x", 0);
  // Without its content row this message still has to receive the flags, but it cannot be reported
  // as a message, because each reported entry pairs a copy with its content.
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'nodata@x'"));
  // Several stored copies under one UID: the server reports the UID once, every row is applied.
  ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = '500' WHERE id IN (?, ?, ?, ?)",
                       {db::V(a.Id), db::V(b.Id), db::V(c.Id), db::V(no_data.Id)}));

  struct Case {
    const char* name;
    bool conversation_view;
    int read, flagged;
    uint32_t uid;
    // Four rows change under UID 500 but only two ids are expected: shared@x and b@x are in conv,
    // c@x and nodata@x in conv2.
    std::set<int64_t> want_conversations;
    std::vector<std::string> want_emails;  // Message-IDs in row order
  };
  // The cases build on each other and must keep their order. The first sets read, the second
  // repeats it and finds no difference, and the third changes only the flagged mark. The last asks
  // for 0 and 0 under a UID no row has, so the rows stay at 1 and 1 for the checks after the loop.
  const Case cases[] = {
      {"conversation view", true, 1, 0, 500, {conv, conv2}, {}},
      {"same flags again: nothing", true, 1, 0, 500, {}, {}},
      {"message view", false, 1, 1, 500, {}, {"shared@x", "b@x", "c@x"}},
      {"unknown uid", false, 0, 0, 999, {}, {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The update receives only the account's id and reads the view setting from the stored row, so
    // the setting has to be saved before the call.
    auto account = *GetEmailAccountById(acct);
    account.ConversationViewEnabled = tc.conversation_view;
    ASSERT_TRUE(UpdateEmailAccountById(account));
    auto changes = UpdateKezEmailFlags(acct, inbox, 7, tc.read, tc.flagged, tc.uid);
    ASSERT_TRUE(changes) << changes.error().message;
    EXPECT_EQ(changes->conversation_view, tc.conversation_view);
    EXPECT_EQ(changes->conversations, tc.want_conversations);
    std::vector<std::string> emails;
    for (auto& [e, d] : changes->emails) {
      EXPECT_EQ(e.MessageId, d.MessageId);
      EXPECT_EQ(e.IsRead, tc.read);  // the copy as it is now
      EXPECT_EQ(e.IsFlagged, tc.flagged);
      emails.push_back(e.MessageId);
    }
    // In message view nodata@x is left out, although its row was changed like the other three.
    EXPECT_EQ(emails, tc.want_emails);
  }
  // The last applied flags reached every copy of each group, the row without content included.
  EXPECT_EQ(Column("is_flagged", acct, 7, "shared@x"), std::vector<int64_t>(3, 1));
  EXPECT_EQ(Column("is_read", acct, 7, "nodata@x"), std::vector<int64_t>{1});
  EXPECT_EQ(Column("is_read", acct, 7, "alone@x"), std::vector<int64_t>{0});
  EXPECT_EQ(Column("is_read", other, 7, "shared@x"), std::vector<int64_t>{0});

  // A missing account is reported and changes nothing.
  auto missing = UpdateKezEmailFlags(999, inbox, 7, 0, 0, 500);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The call asked for read 0 and b@x still has 1, so the missing account was noticed before any
  // write.
  EXPECT_EQ(Column("is_read", acct, 7, "b@x"), std::vector<int64_t>{1});
}

// No second row appears here: the copy keeps its id and moves to the destination, with its draft
// mark, identifiers and conversation link adjusted.
TEST_F(EmailGroupTest, CloneIntoAnotherFolderRehomesTheCopy) {
  int64_t drafts = Folder(acct, "Drafts", "drafts");
  int64_t all_mail = Folder(acct, "[Gmail]/All Mail", "all");
  struct Case {
    const char* name;
    int64_t destination;
    int draft_before;
    int want_draft;
  };
  // The draft mark follows the type of the destination. Drafts sets it to 1 whatever it was, all
  // mail keeps it as it was, and the archive clears it.
  const Case cases[] = {
      {"draft into drafts", drafts, 1, 1},
      {"non-draft into drafts", drafts, 0, 1},
      {"draft into all mail", all_mail, 1, 1},
      {"non-draft into all mail", all_mail, 0, 0},
      {"draft into archive", archive, 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh conversation for each case means that no link to the destination exists yet, so the
    // link found below must come from the clone.
    int64_t cv = Conversation(acct, c.name);
    auto e = Email(acct, inbox, cv, std::string("clone-") + c.name, 400);
    e.IsDraft = c.draft_before;
    ASSERT_TRUE(UpdateKezEmailById(e));
    // The call rewrites the caller's record too, so the old identifier has to be saved first for
    // the comparison.
    std::string old_identifier = e.Identifier;
    auto destination = *GetEmailFolderById(c.destination);
    ASSERT_TRUE(CloneEmailToNewFolder(e, destination, MovedBy::Server));
    auto stored = *GetKezEmailById(e.Id);
    EXPECT_EQ(stored.FolderId, c.destination);
    EXPECT_EQ(stored.IsDraft, c.want_draft);
    // An IMAP UID is valid only within its own mailbox, so the one from the old folder must not be
    // carried over.
    EXPECT_EQ(stored.UniqueIdentifier, "");
    EXPECT_EQ(stored.Identifier.size(), 20u);
    EXPECT_NE(stored.Identifier, old_identifier);
    EXPECT_EQ(e.FolderId, c.destination);  // the caller's record follows
    auto link = GetKezEmailConversationFolderByConversationIdFolderId(acct, cv, c.destination);
    ASSERT_TRUE(link);
    // A new link starts with the send time of the moved message.
    EXPECT_EQ(link->LatestTimeSent, 400);
  }
  // A clone raises an existing link's time and never lowers it.
  auto e = Email(acct, archive, conv, "late@x", 900);
  ASSERT_TRUE(CloneEmailToNewFolder(e, *GetEmailFolderById(trash), MovedBy::Server));
  EXPECT_EQ(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, trash)->LatestTimeSent, 900);
  auto early = Email(acct, inbox, conv, "early@x", 5);
  ASSERT_TRUE(CloneEmailToNewFolder(early, *GetEmailFolderById(trash), MovedBy::Server));
  EXPECT_EQ(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, trash)->LatestTimeSent, 900);
  // One seeded copy and two moves still share a single link row: an existing link is updated, not
  // added again.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE folder_id = " +
                  std::to_string(trash) + " AND conversation_id = " + std::to_string(conv)),
            1);
}

TEST_F(EmailGroupTest, FolderListingHoldsTheUsersCopies) {
  auto listed = GetFolderEmails(7, inbox);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (auto& e : *listed) ids.push_back(e.MessageId);
  // shared@x appears once because its copies in Archive and Trash belong to other folders.
  EXPECT_EQ(ids, (std::vector<std::string>{"shared@x", "alone@x"}));  // user 8's copy is not listed
  // An unknown folder is an empty list, not an error.
  EXPECT_TRUE(GetFolderEmails(7, 12345)->empty());
}

TEST_F(EmailGroupTest, MessagePageReadsWholeRecordsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    std::vector<std::string> want;  // empty with error: the query is refused
    bool ok;
  };
  // The filter names only the folder, so user 8's copy is on the page as well and shared@x appears
  // twice, unlike in the per-user folder listing. The send times are 100, 100 and 90, which puts
  // alone@x last or first.
  const Case cases[] = {
      {"newest first", {"desc"}, {"shared@x", "shared@x", "alone@x"}, true},
      {"oldest first", {"asc"}, {"alone@x", "shared@x", "shared@x"}, true},
      {"bad direction", {"sideways"}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::ListQuery q;
    q.filter = {{"FolderId", db::V(inbox)}};
    q.sortby = {"TimeSent"};
    q.order = c.order;
    q.fields = {"Id"};          // ignored: the page always reads whole records
    q.groupby = {"MessageId"};  // ignored too: every copy is a row of the page
    q.limit = 10;
    auto page = GetKezEmailPage(q);
    ASSERT_EQ(static_cast<bool>(page), c.ok);
    // A refused query has no page to read, so its message is checked and the loop moves on.
    if (!page) {
      EXPECT_EQ(page.error().message, "Error: Invalid order. Must be either [asc|desc]");
      continue;
    }
    std::vector<std::string> got;
    for (auto& e : *page) {
      got.push_back(e.MessageId);
      // Only Id was requested, so a filled sender address shows that the whole record was read.
      EXPECT_EQ(e.FromEmailAddress, "s@x");
    }
    EXPECT_EQ(got, c.want);
  }
}

// The contacts module owns the friendship table; its columns as the contact import writes them.
constexpr const char* kFriendshipTable =
    "CREATE TABLE friendship (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id bigint NOT NULL DEFAULT 0, "
    "friend_user_id bigint NOT NULL DEFAULT 0, server_friend_user_id integer NOT NULL DEFAULT 0, invited_at bigint "
    "NOT NULL DEFAULT 0, friendship_expires_at bigint NOT NULL DEFAULT 0, accepted_at bigint NOT NULL DEFAULT 0, "
    "ended_at bigint NOT NULL DEFAULT 0, trust_level varchar(255) NOT NULL DEFAULT '', blocked_at bigint NOT NULL "
    "DEFAULT 0, requested_at bigint NOT NULL DEFAULT 0, friendship_status varchar(255) NOT NULL DEFAULT '', "
    "num_mutual_contacts integer NOT NULL DEFAULT 0)";

// The lookup goes from an address to the account that has it, on to that account's user, and then
// to the friendship row that joins the asking user to this person. A break anywhere along this
// path means no contact.
TEST_F(EmailGroupTest, SenderDetailsFindTheUsersContactOwningTheAddress) {
  ASSERT_TRUE(db::Exec(kFriendshipTable));
  // Returns the local row id, which AddKezUser has to write into the record. It is a different
  // number from KezId, and the friendship rows use both.
  auto user = [](int kez_id, const std::string& first) {
    KezUser u;
    u.KezId = kez_id;
    u.FirstName = first;
    u.AvatarUrl = "https://avatars/" + first;
    u.KezUserStatus = "friend";
    EXPECT_TRUE(AddKezUser(u));
    return u.Id;
  };
  int64_t me = user(7, "Me");
  int64_t ann = user(21, "Ann");
  int64_t bob = user(22, "Bob");
  // The id is dropped on purpose, since this user gets an account but no friendship row.
  user(23, "Stranger");
  // The second argument ties the account to a user by KezId, not by local id. Ann has two
  // accounts, so either address has to lead to her.
  Account("ann@work.org", 21);
  Account("ann@home.org", 21);
  Account("bob@work.org", 22);
  Account("stranger@work.org", 23);
  // Links have a direction: me to Ann, me to Bob, and Ann to me. Bob has no row of his own, so a
  // lookup made as Bob finds nobody even though he is a contact of mine.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO friendship (user_id, friend_user_id, server_friend_user_id, trust_level, friendship_status, "
      "accepted_at, num_mutual_contacts) VALUES (?, ?, 21, 'full', 'friend', 1700, 3), (?, ?, 22, 'partial', "
      "'invited', 0, 0), (?, ?, 7, 'full', 'friend', 1800, 1)",
      {db::V(me), db::V(ann), db::V(me), db::V(bob), db::V(ann), db::V(me)}));

  struct Case {
    const char* name;
    // This is the local row id returned by the helper above, not the KezId.
    int64_t local_user;
    std::string address;
    std::string want_first;  // empty: none
    std::string want_trust;
  };
  const Case cases[] = {
      {"contact by one of its addresses", me, "ann@home.org", "Ann", "full"},
      {"invited contact", me, "bob@work.org", "Bob", "partial"},
      {"address compared exactly", me, "Ann@Home.org", "", ""},
      {"known user who is no contact", me, "stranger@work.org", "", ""},
      {"unknown address", me, "nobody@x.org", "", ""},
      {"the contact's own links", ann, "me@x.org", "Me", "full"},
      {"another user's contacts", bob, "ann@home.org", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = GetEmailSenderDetails(c.local_user, c.address);
    // Finding no contact is a success with an empty optional, so the Result must hold in every
    // case, including those that expect none.
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found ? (*found)->FirstName : "", c.want_first);
    if (*found) {
      EXPECT_EQ((*found)->TrustLevel, c.want_trust);
    }
  }
  // The loop found Ann by her home address; her work address has to give the same person. The two
  // stars open the Result and then the optional.
  auto ann_row = **GetEmailSenderDetails(me, "ann@work.org");
  EXPECT_EQ(ann_row.Id, ann);
  EXPECT_EQ(ann_row.KezId, 21);
  EXPECT_EQ(ann_row.AvatarUrl, "https://avatars/Ann");
  EXPECT_EQ(ann_row.KezUserStatus, "friend");
  // The row joins the user's fields with those of the link: UserId is the one who asks,
  // FriendUserId the contact's local id, and ServerFriendUserId the contact's KezId.
  EXPECT_EQ(ann_row.UserId, me);
  EXPECT_EQ(ann_row.FriendUserId, ann);
  EXPECT_EQ(ann_row.ServerFriendUserId, 21);
  EXPECT_EQ(ann_row.AcceptedAt, 1700);
  EXPECT_EQ(ann_row.FriendshipStatus, "friend");
  EXPECT_EQ(ann_row.NumMutualContacts, 3);

  // Without the table the lookup reports the store's error instead of "no contact".
  ASSERT_TRUE(db::Exec("DROP TABLE friendship"));
  EXPECT_FALSE(GetEmailSenderDetails(me, "ann@home.org"));
}

}  // namespace
}  // namespace kez::store::testing
