// Conversation lists on a real store: totals, pages in both forms, search, paging with the
// count beyond a page at equal times, aggregates, link clean-up and the query plans.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "support/mail_store_fixture.h"
#include <nlohmann/json.hpp>

#include "store/conversation_list.h"

namespace kez::store::testing {
namespace {

class ConversationListTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    acct = Account("me@example.org");
    inbox = Folder(acct, "INBOX", "inbox");
    trash = Folder(acct, "Trash", "trash");
    report = Conversation(acct, "Quarterly report");
    lunch = Conversation(acct, "Lunch plans");
    percent = Conversation(acct, "100% sure");
    tie = Conversation(acct, "Tied time");
    old = Conversation(acct, "Old news");
    Email(acct, inbox, report, "m1", 100, "Alice", "alice@x.org");
    newest_report = Email(acct, inbox, report, "m2", 200, "Bob Smith", "bob@y.org").Id;
    Email(acct, inbox, lunch, "m3", 150, "Carol", "carol@z.org", /*read=*/0);
    Email(acct, inbox, percent, "m4", 300, "Dan", "dan@w.org");
    Email(acct, inbox, tie, "m5", 200, "Eve", "eve@v.org");
    Email(acct, trash, old, "m6", 50, "Fay", "fay@u.org");
  }
  ConversationFilter Filter(std::optional<std::string> search = std::nullopt) {
    ConversationFilter f{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(inbox)}, {"KezUserId", db::V(7)}};
    if (search) f["Subject__contains"] = db::V(*search);
    return f;
  }
  std::set<std::string> Subjects(const std::vector<KezEmailConversationListItem>& rows) {
    std::set<std::string> s;
    for (auto& r : rows) s.insert(r.ConversationSubject);
    return s;
  }
  int64_t acct = 0, inbox = 0, trash = 0, report = 0, lunch = 0, percent = 0, tie = 0, old = 0, newest_report = 0;
};

TEST_F(ConversationListTest, SearchMatchesSubjectAnywhereAndSenderByPrefix) {
  struct Case {
    const char* text;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"report", {"Quarterly report"}},       // inside the subject
      {"REPORT", {"Quarterly report"}},       // ASCII case does not matter
      {"Bob", {"Quarterly report"}},          // start of a sender name in the folder
      {"Smith", {}},                          // further into the name: no match
      {"carol@", {"Lunch plans"}},            // start of a sender address
      {"Fay", {}},                            // sender of a conversation in another folder
      {"100%", {"100% sure"}},                // "%" is literal
      {"%", {"100% sure"}},
      {"_", {}},                              // "_" is literal too
      {"", {"Quarterly report", "Lunch plans", "100% sure", "Tied time"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto total = GetAllKezEmailConversationTotal(Filter(c.text));
    ASSERT_TRUE(total) << total.error().message;
    EXPECT_EQ(*total, static_cast<int64_t>(c.want.size()));
    auto rows = GetAllKezEmailConversationItems(Filter(c.text), {"latest_time_sent"}, {"desc"}, 0, 50, true);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(Subjects(*rows), c.want);
  }
}

TEST_F(ConversationListTest, PlainAndMessageFormsListEachConversationOnceNewestFirst) {
  auto total = GetAllKezEmailConversationTotal(Filter());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 4);
  for (bool with_message : {false, true}) {
    SCOPED_TRACE(with_message);
    auto rows = GetAllKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"desc"}, 0, 50, with_message);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 4u);
    std::vector<int64_t> times;
    for (auto& r : *rows) times.push_back(r.LatestTimeSent);
    EXPECT_EQ(times, (std::vector<int64_t>{300, 200, 200, 150}));
    EXPECT_EQ(rows->front().ConversationDbId, percent);
    auto it = std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.ConversationDbId == report; });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->NumMessages, 1);
    EXPECT_EQ(it->EmailAccountId, acct);
    // The message form carries the newest copy in the folder; the plain form carries none.
    EXPECT_EQ(it->Id, with_message ? newest_report : 0);
  }
}

TEST_F(ConversationListTest, PagesAndNextCountCoverEveryConversationAtEqualTimes) {
  auto total = *GetAllKezEmailConversationTotal(Filter());
  for (int64_t page : {1, 2, 3, 4}) {
    SCOPED_TRACE(page);
    std::set<int64_t> seen;
    std::map<int64_t, int64_t> shown_time;
    for (int64_t offset = 0; offset < total; offset += page) {
      auto rows = GetAllKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"desc"}, offset, page, false);
      ASSERT_TRUE(rows);
      ASSERT_FALSE(rows->empty());
      for (auto& r : *rows) {
        EXPECT_TRUE(seen.insert(r.ConversationDbId).second) << "listed twice";
        shown_time[r.ConversationDbId] = r.LatestTimeSent;
      }
      // The handler passes the last entry's time and the ids shown so far that share it.
      int64_t last = rows->back().LatestTimeSent;
      std::vector<int64_t> same_time;
      for (auto& [id, t] : shown_time)
        if (t == last) same_time.push_back(id);
      auto f = Filter();
      f["LatestTimeSent"] = db::V(last);
      auto next = GetKezEmailConversationsNextCount(f, same_time);
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(*next, total - static_cast<int64_t>(seen.size()));
    }
    EXPECT_EQ(static_cast<int64_t>(seen.size()), total);
  }
  // Without ids the NOT IN clause is left out and every link up to the time counts.
  auto f = Filter();
  f["LatestTimeSent"] = db::V(200);
  EXPECT_EQ(*GetKezEmailConversationsNextCount(f, {}), 3);
}

TEST_F(ConversationListTest, TotalLeavesOutLinksWhoseConversationIsGone) {
  int64_t gone = Conversation(acct, "Gone");
  Email(acct, inbox, gone, "m7", 400);
  ASSERT_EQ(*GetAllKezEmailConversationTotal(Filter()), 5);
  // The link and the copy stay behind when the conversation row goes.
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_conversations WHERE id = " + std::to_string(gone)));
  ASSERT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE conversation_id = " +
                  std::to_string(gone)),
            1);
  auto total = GetAllKezEmailConversationTotal(Filter());
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(*total, 4);
  // The total agrees with the page the plain list gives.
  auto rows = GetAllKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"desc"}, 0, 50, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(static_cast<int64_t>(rows->size()), *total);
}

TEST_F(ConversationListTest, EmptyFolderHasNothing) {
  int64_t empty = Folder(acct, "Empty");
  ConversationFilter f{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(empty)}, {"LatestTimeSent", db::V(999)}};
  EXPECT_EQ(*GetAllKezEmailConversationTotal(f), 0);
  EXPECT_TRUE(GetAllKezEmailConversationItems(f, {"latest_time_sent"}, {"desc"}, 0, 50, false)->empty());
  EXPECT_EQ(*GetKezEmailConversationsNextCount(f, {}), 0);
}

TEST_F(ConversationListTest, RejectsBadDirectionsAndSortFields) {
  struct Case {
    std::vector<std::string> sortby, order;
    const char* error;
  };
  const Case cases[] = {
      {{"latest_time_sent"}, {"DESC"}, "Error: Invalid order. Must be either [asc|desc]"},
      {{"latest_time_sent"}, {}, "Error: Invalid order. Must be either [asc|desc]"},
      {{"latest_time_sent; DROP TABLE email"}, {"desc"}, "unknown field/column name `latest_time_sent; DROP TABLE email`"},
  };
  for (auto& c : cases) {
    auto rows = GetAllKezEmailConversationItems(Filter(), c.sortby, c.order, 0, 10, false);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, c.error);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 6);
}

TEST_F(ConversationListTest, SingleConversationByIdentifier) {
  auto f = Filter();
  f["ConversationId"] = db::V("conv-Lunch plans");
  auto rows = GetAllKezEmailConversationItems(f, {"latest_time_sent"}, {"desc"}, 0, 1, true);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ConversationDbId, lunch);
  EXPECT_EQ(rows->front().MessageId, "m3");
}

TEST_F(ConversationListTest, PageTakesNewestCopiesAndDropsRowsWithoutOne) {
  // A link whose copies all left the folder: listed by the plain query, dropped from the page.
  ASSERT_TRUE(db::Exec("DELETE FROM email WHERE message_id = 'm3'"));
  auto folder = *GetEmailFolderById(inbox);
  auto page = GetKezEmailConversationPage(Filter(), {"latest_time_sent"}, {"desc"}, 0, 10, folder, false);
  ASSERT_TRUE(page) << page.error().message;
  std::vector<std::tuple<int64_t, std::string, std::string, std::string>> got;
  for (auto& r : *page) got.emplace_back(r.ConversationDbId, r.ConversationSubject, r.MessageId, r.FromPersonalString);
  // In page order; the conversation fields stay, the message fields are the newest copy's.
  std::vector<std::tuple<int64_t, std::string, std::string, std::string>> want{
      {percent, "100% sure", "m4", "Dan"}, {report, "Quarterly report", "m2", "Bob Smith"},
      {tie, "Tied time", "m5", "Eve"}};
  if (got.size() == want.size() && std::get<0>(got[1]) == tie) std::swap(want[1], want[2]);  // equal times
  EXPECT_EQ(got, want);
  for (auto& r : *page) EXPECT_EQ(r.Id, GetKezEmailByMessageId(acct, r.MessageId)->Id);

  // The page query's own failure is reported, not hidden behind an empty page.
  auto refused = GetKezEmailConversationPage(Filter(), {"latest_time_sent"}, {"DESC"}, 0, 10, folder, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Error: Invalid order. Must be either [asc|desc]");
  // An empty page needs no copies.
  auto empty = GetKezEmailConversationPage(Filter(), {"latest_time_sent"}, {"desc"}, 50, 10, folder, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ConversationListTest, AggregateCountsTrashUnreadAndProtection) {
  // One copy in the trash, one unread elsewhere, one encrypted and signed content record.
  int64_t conv = Conversation(acct, "Mixed");
  Email(acct, trash, conv, "x1", 10, "A", "a@a", 1);
  Email(acct, inbox, conv, "x2", 20, "B", "b@b", 0);
  auto d = *GetKezEmailDataByMessageId(acct, "x2");
  d.EncryptedDataFileName = "/tmp/x2.asc";
  d.IsSigned = 1;
  d.HasAttachments = 1;
  ASSERT_TRUE(UpdateKezEmailDataById(d));
  auto m = GetKezEmailConversationMeta(acct, conv);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NumMessages, 2);
  EXPECT_EQ(m->NumMessagesTrashed, 1);
  EXPECT_EQ(m->IsRead, 0);
  EXPECT_EQ(m->IsLocked, 1);
  EXPECT_EQ(m->IsSigned, 0) << "x1 is not signed";
  EXPECT_EQ(m->IsVerified, 0);
  EXPECT_EQ(m->HasAttachments, 1);
  EXPECT_EQ(m->HasUid, 1);

  auto none = GetKezEmailConversationMeta(acct, 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->NumMessages, 0);
  EXPECT_EQ(none->IsRead, 1);
  EXPECT_EQ(none->HasUid, 1);
}

// A conversation is signed (verified) only when every message of it is: a genuine message does
// not vouch for a reply that names it.
TEST_F(ConversationListTest, AggregateIsSignedAndVerifiedOnlyWhenEveryMessageIs) {
  // A message whose content record went (a kill, a removal that raced with its store) still
  // counts: its copy is listed and opened, and nothing of it was ever checked.
  struct Message {
    int is_signed, verified;
    bool record = true;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    int is_signed, is_verified;
  };
  const std::vector<Case> cases = {
      {"one genuine message", {{1, 1}}, 1, 1},
      {"genuine and an unsigned reply", {{1, 1}, {0, 0}}, 0, 0},
      {"genuine and a signed unverified reply", {{1, 1}, {1, 0}}, 1, 0},
      {"two genuine", {{1, 1}, {1, 1}}, 1, 1},
      {"unsigned only", {{0, 0}}, 0, 0},
      {"genuine and a reply without its record", {{1, 1}, {0, 0, false}}, 0, 0},
      {"a genuine message without its record", {{1, 1, false}}, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t conv = Conversation(acct, c.name);
    for (const auto& message : c.messages) {
      const std::string mid = "sv" + std::to_string(++n);
      Email(acct, inbox, conv, mid, 1000 + n);
      auto d = *GetKezEmailDataByMessageId(acct, mid);
      d.IsSigned = message.is_signed;
      d.IsVerified = message.verified;
      ASSERT_TRUE(UpdateKezEmailDataById(d));
      if (!message.record) {
        ASSERT_TRUE(DeleteKezEmailData(d.Id));
      }
    }
    auto m = GetKezEmailConversationMeta(acct, conv);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->IsSigned, c.is_signed);
    EXPECT_EQ(m->IsVerified, c.is_verified);
    EXPECT_EQ(m->NumMessages, static_cast<int64_t>(c.messages.size()));
  }
  auto none = GetKezEmailConversationMeta(acct, 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->IsSigned, 0);
  EXPECT_EQ(none->IsVerified, 0);
}

// The aggregate as one comparable value.
auto MetaTuple(const KezEmailConversationListItemMeta& m) {
  return std::make_tuple(m.HasAttachments, m.IsLocked, m.IsVerified, m.IsSigned, m.NumMessages, m.NumMessagesTrashed,
                         m.IsRead, m.IsFlagged, m.IsDraft, m.HasUid);
}

TEST_F(ConversationListTest, AggregateOfCopiesIsTheSameWhicheverCopyComesFirstAndPerPage) {
  int64_t other = Account("other@example.org");
  int64_t other_inbox = Folder(other, "INBOX", "inbox");
  int64_t archive = Folder(acct, "Archive", "unknown");
  // Copy facts that disagree between the copies of one message, at equal times: one copy read
  // with a UID in the inbox, one unread, flagged, a draft and without UID in the trash. The
  // second conversation stores the same copies the other way round.
  auto disagreeing = [&](int64_t conv, const std::string& mid, bool trash_first) {
    auto plain = [&] { Email(acct, inbox, conv, mid, 500); };
    auto odd = [&] {
      KezEmail e = Email(acct, trash, conv, mid, 500, "Sender", "sender@example.org", /*read=*/0);
      e.IsFlagged = 1;
      e.IsDraft = 1;
      e.UniqueIdentifier = "";
      ASSERT_TRUE(UpdateKezEmailById(e));
    };
    if (trash_first) {
      odd();
      plain();
    } else {
      plain();
      odd();
    }
  };
  int64_t forward = Conversation(acct, "Forward");
  int64_t backward = Conversation(acct, "Backward");
  disagreeing(forward, "f1", false);
  disagreeing(backward, "b1", true);
  // A second message each, in two folders; every content record signed and verified.
  for (auto [conv, mid] : {std::pair{forward, std::string("f2")}, std::pair{backward, std::string("b2")}}) {
    Email(acct, archive, conv, mid, 500);
    Email(acct, inbox, conv, mid, 500);
  }
  for (const char* mid : {"f1", "f2", "b1", "b2"}) {
    auto d = *GetKezEmailDataByMessageId(acct, mid);
    d.IsSigned = 1;
    d.IsVerified = 1;
    ASSERT_TRUE(UpdateKezEmailDataById(d));
  }
  // Copies of another account that share the conversation row do not count.
  Email(other, other_inbox, forward, "f1", 500, "Sender", "sender@example.org", /*read=*/0);
  Email(other, other_inbox, backward, "x9", 500);
  int64_t empty = Conversation(acct, "Empty");

  KezEmailConversationListItemMeta want;
  want.NumMessages = 2;
  want.NumMessagesTrashed = 1;
  want.IsRead = 0;
  want.IsFlagged = 1;
  want.IsDraft = 1;
  want.HasUid = 0;
  want.IsSigned = 1;
  want.IsVerified = 1;
  for (int64_t conv : {forward, backward}) {
    auto m = GetKezEmailConversationMeta(acct, conv);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(MetaTuple(*m), MetaTuple(want)) << conv;
  }

  // The page form gives every conversation asked for (repeated, empty or unknown ones too)
  // exactly the single form's aggregate.
  const std::vector<int64_t> page{forward, report, empty, backward, lunch, 999, forward, old};
  auto metas = GetKezEmailConversationMetas(acct, page);
  ASSERT_TRUE(metas) << metas.error().message;
  EXPECT_EQ(metas->size(), 7u);
  for (int64_t conv : page) {
    auto single = GetKezEmailConversationMeta(acct, conv);
    ASSERT_TRUE(single);
    ASSERT_TRUE(metas->contains(conv)) << conv;
    EXPECT_EQ(MetaTuple(metas->at(conv)), MetaTuple(*single)) << conv;
  }
  EXPECT_EQ(MetaTuple(metas->at(empty)), MetaTuple(KezEmailConversationListItemMeta{}));
  EXPECT_EQ(metas->at(old).NumMessagesTrashed, 1);
  EXPECT_EQ(metas->at(lunch).IsRead, 0);
  // The other account sees only its own copies of the same conversation rows.
  auto theirs = GetKezEmailConversationMetas(other, {forward, backward});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->at(forward).NumMessages, 1);
  EXPECT_EQ(theirs->at(forward).IsRead, 0);
  EXPECT_EQ(theirs->at(backward).NumMessages, 1);
  EXPECT_EQ(theirs->at(backward).IsRead, 1);
}

TEST_F(ConversationListTest, MessageCountAndEmptyLinkCleanUp) {
  Email(acct, trash, report, "m2", 200);  // a second copy of m2 (same Message-ID) in the trash
  EXPECT_EQ(*GetConversationNumMessages(report), 2);
  ASSERT_TRUE(db::Exec("DELETE FROM email WHERE message_id = 'm2' AND folder_id = ?", {db::V(trash)}));
  ASSERT_TRUE(DeleteEmptyConversationFolders(report));
  auto links = GetAllKezEmailConversationFolder({.filter = {{"ConversationID", db::V(report)}}, .limit = -1});
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().FolderId, inbox);
}

TEST_F(ConversationListTest, LinkUpsertKeepsOneLinkAndOnlyRaisesItsTime) {
  int64_t conv = Conversation(acct, "upsert");
  struct Case {
    const char* name;
    int64_t time;
    int64_t want;
  };
  const Case cases[] = {
      {"new link", 500, 500}, {"older time", 400, 500}, {"same time", 500, 500}, {"newer time", 600, 600},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KezEmailConversationFolder l;
    l.EmailAccountId = acct;
    l.ConversationID = conv;
    l.FolderId = inbox;
    l.LatestTimeSent = c.time;
    ASSERT_TRUE(CreateOrUpdateKezEmailConversationFolder(l));
    auto links = GetAllKezEmailConversationFolder({.filter = {{"ConversationID", db::V(conv)}}, .limit = -1});
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front().LatestTimeSent, c.want);
  }
  // The store refuses a second link for the same account, conversation and folder.
  KezEmailConversationFolder dup;
  dup.EmailAccountId = acct;
  dup.ConversationID = conv;
  dup.FolderId = inbox;
  EXPECT_FALSE(AddKezEmailConversationFolder(dup));
  dup.FolderId = trash;
  EXPECT_TRUE(AddKezEmailConversationFolder(dup));
}

// The list statements as first written: grouping every link of the folder, counting distinct
// conversations, filtering the shown ids with NOT IN. The faster forms must answer the same.
TEST_F(ConversationListTest, FastFormsAnswerLikeTheGroupedStatements) {
  // More conversations over both folders, with equal times and a conversation in both.
  for (int i = 0; i < 12; ++i) {
    int64_t c = Conversation(acct, "extra " + std::to_string(i));
    Email(acct, i % 3 ? inbox : trash, c, "e" + std::to_string(i), 100 + (i % 4) * 50);
    if (i % 5 == 0) Email(acct, i % 3 ? trash : inbox, c, "f" + std::to_string(i), 120);
  }
  auto grouped_page = [&](int64_t folder, int64_t offset, int64_t limit) {
    auto raw = db::QueryRaw(
        "SELECT kez_email_conversations.id, kez_email_conversation_folders.latest_time_sent FROM "
        "kez_email_conversations INNER JOIN kez_email_conversation_folders ON (kez_email_conversations.id = "
        "kez_email_conversation_folders.conversation_id) WHERE kez_email_conversations.email_account_id = ? AND "
        "kez_email_conversation_folders.folder_id = ? GROUP BY kez_email_conversations.id ORDER BY latest_time_sent "
        "desc, kez_email_conversations.id desc LIMIT ?,?",
        {db::V(acct), db::V(folder), db::V(offset), db::V(limit)});
    EXPECT_TRUE(raw);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto& r : raw->rows) out.emplace_back(db::ToInt(r[0]), db::ToInt(r[1]));
    return out;
  };
  for (int64_t folder : {inbox, trash}) {
    SCOPED_TRACE(folder);
    ConversationFilter f{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(folder)}};
    int64_t grouped_total = Count(
        "SELECT COUNT(DISTINCT(kez_email_conversations.id)) AS total FROM kez_email_conversations INNER JOIN "
        "kez_email_conversation_folders ON (kez_email_conversations.id = kez_email_conversation_folders.conversation_id) "
        "WHERE kez_email_conversations.email_account_id = " + std::to_string(acct) +
        " AND kez_email_conversation_folders.folder_id = " + std::to_string(folder));
    EXPECT_EQ(*GetAllKezEmailConversationTotal(f), grouped_total);
    for (int64_t limit : {1, 3, 50}) {
      for (int64_t offset = 0; offset < grouped_total; offset += limit) {
        SCOPED_TRACE(Sprintf("offset %d limit %d", offset, limit));
        auto rows = GetAllKezEmailConversationItems(f, {"latest_time_sent"}, {"desc"}, offset, limit, false);
        ASSERT_TRUE(rows);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (auto& r : *rows) got.emplace_back(r.ConversationDbId, r.LatestTimeSent);
        EXPECT_EQ(got, grouped_page(folder, offset, limit));
      }
    }
    // The count beyond a page for every time and several id lists, listed links of other
    // times and of no link at all included.
    for (int64_t time : {0, 100, 120, 150, 200, 250, 300, 1000}) {
      for (std::vector<int64_t> ids : std::vector<std::vector<int64_t>>{
               {}, {report}, {report, tie, tie}, {lunch, percent, old, 9999}, {report, lunch, percent, tie, old}}) {
        SCOPED_TRACE(Sprintf("time %d ids %d", time, static_cast<int64_t>(ids.size())));
        std::string in;
        for (auto id : ids) in += (in.empty() ? "" : ", ") + std::to_string(id);
        int64_t want = Count("SELECT COUNT(*) as total FROM kez_email_conversation_folders WHERE folder_id = " +
                             std::to_string(folder) + " AND email_account_id = " + std::to_string(acct) +
                             " AND latest_time_sent <= " + std::to_string(time) +
                             (ids.empty() ? "" : " AND conversation_id NOT IN (" + in + ")"));
        auto nf = f;
        nf["LatestTimeSent"] = db::V(time);
        auto next = GetKezEmailConversationsNextCount(nf, ids);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(*next, want);
      }
    }
  }
}

// The plan of a statement as one text, one detail per line.
std::string Plan(const std::string& sql, const db::Params& params) {
  auto raw = db::QueryRaw("EXPLAIN QUERY PLAN " + sql, params);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().message);
  std::string out;
  if (raw)
    for (auto& r : raw->rows) out += db::ToText(r.back()) + "\n";
  return out;
}

TEST_F(ConversationListTest, ListQueriesUseIndexes) {
  auto f = Filter();
  f["LatestTimeSent"] = db::V(200);
  auto items = ConversationItemsSql(f, {"latest_time_sent"}, {"desc"}, 0, 50, false);
  ASSERT_TRUE(items);
  auto search = ConversationItemsSql(Filter("a"), {"latest_time_sent"}, {"desc"}, 0, 50, true);
  ASSERT_TRUE(search);
  auto total = ConversationTotalSql(f);
  auto next = ConversationsNextCountSql(f, {1, 2});
  auto next_alone = ConversationsNextCountSql(f, {});
  std::vector<int64_t> page_ids;
  for (int64_t id = 1; id <= 50; ++id) page_ids.push_back(id);
  auto metas = ConversationMetasSql(acct, page_ids);
  const std::string folder_links =
      "COVERING INDEX ix_kez_email_conversation_folders_folder_id_email_account_id_latest_time_sent_conversation_id "
      "(folder_id=? AND email_account_id=?";
  struct Case {
    const char* name;
    std::string sql;
    db::Params params;
    std::vector<std::string> must_use;
    bool sorts;  // may build a temporary b-tree (grouping, sorting, distinct count)
  };
  const Case cases[] = {
      // The plain page walks the folder's links in time order and stops after the page.
      {"page", items->sql, items->params, {folder_links + ")"}, false},
      {"search page", search->sql, search->params, {"ix_email_conversation_id_folder_id_time_sent"}, true},
      // The total walks the folder's links and finds each conversation by its key (a link whose
      // conversation is gone is not counted); the distinct count keeps a temporary b-tree.
      {"total",
       total.sql,
       total.params,
       {"COVERING INDEX ix_kez_email_conversation_folders_folder_id_email_account_id_latest_time_sent_conversation_id "
        "(folder_id=?)",
        "SEARCH kez_email_conversations USING INTEGER PRIMARY KEY (rowid=?)"},
       true},
      {"next count without ids", next_alone.sql, next_alone.params, {folder_links + " AND latest_time_sent<?)"}, false},
      // The shown links are found by key, not by filtering the whole range.
      {"next count",
       next.sql,
       next.params,
       {folder_links + " AND latest_time_sent<?)",
        "COVERING INDEX ix_kez_email_conversation_folders_conversation_id_folder_id_email_account_id_latest_time_sent "
        "(conversation_id=? AND folder_id=? AND email_account_id=? AND latest_time_sent<?)"},
       false},
      // The aggregates of a page find the conversations' copies by conversation and each copy's
      // content record by its key, never walking the account's records.
      {"aggregates of a page",
       metas.sql,
       metas.params,
       {"SEARCH email USING INDEX ix_email_conversation_id_folder_id_time_sent (conversation_id=?)",
        "SEARCH kez_email_data USING INDEX uq_kez_email_data_email_account_id_message_id (email_account_id=? AND "
        "message_id=?)"},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan = Plan(c.sql, c.params);
    for (auto& index : c.must_use) EXPECT_NE(plan.find(index), std::string::npos) << plan;
    if (!c.sorts) {
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
    // No table is read whole: every access goes through a key or an index.
    for (auto& line : Split(plan, "\n")) {
      if (line.rfind("SCAN ", 0) == 0 && line != "SCAN CONSTANT ROW") {
        EXPECT_NE(line.find("INDEX"), std::string::npos) << plan;
      }
    }
  }
}

}  // namespace
}  // namespace kez::store::testing
