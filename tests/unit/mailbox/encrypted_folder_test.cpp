// The Encrypted folder and previous/next navigation on a store: counts and pages checked
// against a count made here over a few hundred generated rows, the listing rules, ties on both
// sides of the neighbours, and another user's account refused.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "mailbox/encrypted_folder.h"
#include "store/encrypted_folder.h"
#include "support/views_fixture.h"
#include "util/text.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;

// Adds archive and drafts folders to the account set up by the base fixture. Every test here then
// has ordinary folders (inbox, archive) and the two that the encrypted counts leave out (drafts,
// trash). The helpers write rows straight to the store, and the tests read them back through the
// mailbox and store functions.
class EncryptedFolderTest : public store::testing::ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    archive = Folder(acct, "Archive", "archive");
    drafts = Folder(acct, "Drafts", "drafts");
  }
  // Marks the message data, not one copy, so a single call makes every copy of that message in the
  // account encrypted. The data row must already exist, so call it after Copy or Email. An account
  // of 0 means the fixture's own.
  void Encrypt(const std::string& mid, int64_t account = 0) {
    EditData(account ? account : acct, mid, [](KezEmailData& d) { d.EncryptedDataFileName = "/enc/" + d.MessageId; });
  }
  // Subject and IsDeleted are not parameters of Email, so they are set afterwards and written with
  // a second update. The returned object carries the Identifier that neighbour results are
  // compared with.
  KezEmail Copy(int64_t folder, int64_t conv, const std::string& mid, int64_t time, const std::string& subject,
                int deleted = 0, int kez_user = 7) {
    auto e = Email(acct, folder, conv, mid, time, "Sender", "sender@example.org", 1, kez_user);
    e.Subject = subject;
    e.IsDeleted = deleted;
    EXPECT_TRUE(UpdateKezEmailById(e));
    return e;
  }
  // User 7 matches the default owner in Copy, so rows made without naming a user pass this filter.
  // The subject key is added only for a non-empty search, leaving an unsearched call with no
  // subject condition at all.
  EncryptedFilter Filter(const std::string& search = "") {
    EncryptedFilter f{{"EmailAccountId", db::V(acct)}, {"KezUserId", db::V(7)}, {"IsDeleted", db::V(0)}};
    if (!search.empty()) f["Subject__contains"] = db::V(search);
    return f;
  }
  int64_t archive = 0, drafts = 0;
};

TEST_F(EncryptedFolderTest, CountsAndPagesMatchABruteForceCount) {
  struct Row {
    std::string mid, subject;
    int64_t folder, conv, time;
    int deleted, read, user;
  };
  // The fixed seed gives the same rows on each run, so a failure can be repeated. Adding, removing
  // or reordering a pick call changes every row after it.
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const int64_t folders[] = {inbox, archive, drafts, trash};
  const char* subjects[] = {"Budget plan", "budget_2027", "Lunch", "Re: lunch", "Keys"};
  std::vector<int64_t> convs;
  for (int c = 0; c < 40; ++c) convs.push_back(Conversation(acct, "topic " + std::string(subjects[c % 5])));
  std::vector<Row> rows;
  std::set<std::string> encrypted;
  for (int i = 0; i < 320; ++i) {
    int m = i % 220;  // the last hundred rows are second copies of earlier messages
    // Since 7 and 500 share no factor, different messages below 500 get different times, and only
    // copies of one message tie. Message 100 gets 1000 + 700 % 500 = 1200. Each conversation
    // therefore has exactly one newest message. Subject, folder, deleted and read are drawn per
    // row, so two copies may differ in them.
    Row r{"m" + std::to_string(m), subjects[pick(5)], folders[pick(4)], convs[m % 40], 1000 + m * 7 % 500,
          pick(7) == 0 ? 1 : 0, pick(2), pick(9) == 0 ? 8 : 7};
    // A second copy must lie in another folder than the first and belong to the same user. rows[m]
    // is the first copy because the first 220 rows are pushed in message order.
    if (i >= 220) {
      while (r.folder == rows[m].folder) r.folder = folders[pick(4)];
      r.user = rows[m].user;
    }
    auto e = Copy(r.folder, r.conv, r.mid, r.time, r.subject, r.deleted, r.user);
    e.IsRead = r.read;
    ASSERT_TRUE(UpdateKezEmailById(e));
    if (i < 220 && m % 3 != 1) {
      Encrypt(r.mid);
      encrypted.insert(r.mid);
    }
    rows.push_back(r);
  }
  std::map<int64_t, std::string> conv_subject;
  // Taken from the store after all rows are written, so the expected conversation matches rest on
  // the subject actually held there.
  for (auto c : convs) conv_subject[c] = GetKezEmailConversationById(c)->Subject;
  auto contains = [](const std::string& text, const std::string& search) {
    return search.empty() || ToLower(text).find(ToLower(search)) != std::string::npos;
  };
  // The owner is left out on purpose: the message count needs user 7, while the conversation count
  // below takes rows of either user.
  auto live = [&](const Row& r) {
    return encrypted.count(r.mid) && r.deleted == 0 && r.folder != drafts && r.folder != trash;
  };

  // The underscore must match as a plain character, finding only budget_2027; read as an SQL
  // wildcard it would match every subject. LUNCH checks that case is ignored, and the last search
  // checks an empty result.
  for (std::string search : {"", "budget", "_", "LUNCH", "nothing"}) {
    SCOPED_TRACE("search \"" + search + "\"");
    std::set<std::string> messages, unread;
    std::set<int64_t> conversations;
    for (const auto& r : rows) {
      if (!live(r)) continue;
      // Conversations are matched by their own subject and before the user check, so a row of user
      // 8 can still bring its conversation into the count. Moving this below the next line would
      // change the expected number.
      if (contains(conv_subject[r.conv], search)) conversations.insert(r.conv);
      if (r.user != 7 || !contains(r.subject, search)) continue;
      messages.insert(r.mid);
      // A message counts as unread when at least one of its matching copies is unread, even if
      // another copy has been read. The sets keep a message with two copies at one.
      if (r.read == 0) unread.insert(r.mid);
    }
    auto f = Filter(search);
    EXPECT_EQ(*GetEncryptedKezEmailTotal(f), static_cast<int64_t>(messages.size()));
    EXPECT_EQ(*GetEncryptedKezEmailConversationTotal(f), static_cast<int64_t>(conversations.size()));
    auto unread_filter = f;
    unread_filter["IsRead"] = db::V(0);
    EXPECT_EQ(*GetEncryptedKezEmailTotal(unread_filter), static_cast<int64_t>(unread.size()));

    // The pages together list every counted message once, newest first.
    std::set<std::string> listed;
    int64_t last_time = INT64_MAX;
    // An empty page is the normal end, so the total need not be a multiple of 25.
    for (int64_t offset = 0;; offset += 25) {
      auto page = GetAllFormattedEncryptedKezEmail(f, {"time_sent"}, {"desc"}, offset, 25);
      ASSERT_TRUE(page);
      if (page->empty()) break;
      for (const auto& line : *page) {
        auto e = GetKezEmailByIdentifier(line["identifier"].get<std::string>());
        ASSERT_TRUE(e);
        EXPECT_TRUE(listed.insert(e->MessageId).second) << e->MessageId << " listed twice";
        EXPECT_LE(e->TimeSent, last_time);
        last_time = e->TimeSent;
        EXPECT_EQ(line["folder"]["id"], e->FolderId) << "shown in the folder that holds the copy";
        EXPECT_EQ(line["is_locked"], 1);
      }
    }
    EXPECT_EQ(listed, messages);
  }

  // A conversation is a row when its newest message is encrypted and lies in the folder of its
  // most recent link.
  std::set<int64_t> expected_rows;
  // Unlike the counts, this looks at every row: deleted ones, drafts, trash and user 8 included.
  // Conversation 0 holds messages 0, 40, 80, 120, 160 and 200 at times 1000, 1280, 1060, 1340,
  // 1120 and 1400. Message 200 is newest, and 200 % 3 is 2, so it is encrypted and the
  // conversation is expected.
  for (auto c : convs) {
    int64_t newest = 0, newest_link = 0;
    std::map<int64_t, int64_t> link_time;
    for (const auto& r : rows) {
      if (r.conv != c) continue;
      newest = std::max(newest, r.time);
      link_time[r.folder] = std::max(link_time[r.folder], r.time);
    }
    for (auto& [folder, t] : link_time) newest_link = std::max(newest_link, t);
    for (const auto& r : rows) {
      if (r.conv == c && r.time == newest && link_time[r.folder] == newest_link && encrypted.count(r.mid)) {
        expected_rows.insert(c);
      }
    }
  }
  // The limit of 1000 is far above the 40 conversations, so one call returns them all. Collecting
  // ids in a set hides repeats; the size comparison on the formatted list would show them.
  auto items = GetAllEncryptedKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"desc"}, 0, 1000);
  ASSERT_TRUE(items);
  std::set<int64_t> got;
  for (const auto& i : *items) got.insert(i.ConversationDbId);
  EXPECT_EQ(got, expected_rows);
  EXPECT_EQ(GetAllFormattedEncryptedKezEmailConversations(Filter(), {"latest_time_sent"}, {"desc"}, 0, 1000).size(),
            expected_rows.size());
}

TEST_F(EncryptedFolderTest, ListingRules) {
  int64_t c1 = Conversation(acct, "one");
  Copy(inbox, c1, "both", 100, "Held twice");
  Copy(archive, c1, "both", 100, "Held twice");
  Encrypt("both");
  int64_t c2 = Conversation(acct, "two");
  Copy(trash, c2, "trashed", 200, "Only in trash");
  Encrypt("trashed");
  int64_t c3 = Conversation(acct, "three");
  Copy(inbox, c3, "old-secret", 50, "secret");
  Copy(inbox, c3, "new-plain", 300, "plain");
  Encrypt("old-secret");

  EXPECT_EQ(*GetEncryptedKezEmailTotal(Filter()), 2);  // "both" once, "old-secret"
  EXPECT_EQ(*GetEncryptedKezEmailConversationTotal(Filter()), 2);  // c1, and c3 by its older message
  auto rows = GetAllEncryptedKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"desc"}, 0, 10);
  ASSERT_TRUE(rows);
  std::vector<int64_t> ids;
  for (auto& r : *rows) ids.push_back(r.ConversationDbId);
  // c2's newest message is encrypted, in the trash: listed though not counted; c3's newest is plain.
  EXPECT_EQ(ids, (std::vector<int64_t>{c2, c1}));
  // The sort direction must be lower case. The store call reports the refusal as no value, while
  // the formatting call turns it into an empty list.
  EXPECT_FALSE(GetAllEncryptedKezEmailConversationItems(Filter(), {"latest_time_sent"}, {"DESC"}, 0, 10));
  EXPECT_TRUE(GetAllFormattedEncryptedKezEmailConversations(Filter(), {"latest_time_sent"}, {"DESC"}, 0, 10).empty());

  // Another user's account is refused, even with a matching user id in the filter.
  int64_t theirs = Account("them@y.org", 9);
  auto f = Filter();
  f["EmailAccountId"] = db::V(theirs);
  EXPECT_FALSE(GetAllFormattedEncryptedKezEmail(f, {"time_sent"}, {"desc"}, 0, 10));
  EXPECT_FALSE(GetEncryptedKezEmailTotal(f));
  EXPECT_FALSE(GetEncryptedKezEmailConversationTotal(f));
  EXPECT_TRUE(GetAllFormattedEncryptedKezEmailConversations(f, {"time_sent"}, {"desc"}, 0, 10).empty());
}

// Previous means newer and next means older. The deleted, other user's and other folder's messages
// sit at times between the expected neighbours, so each would be returned if its rule were not
// applied.
TEST_F(EncryptedFolderTest, MessageNeighbours) {
  int64_t c = Conversation(acct, "n");
  auto newest = Copy(inbox, c, "a", 300, "Alpha report");
  auto tie1 = Copy(inbox, c, "b", 200, "Beta");
  auto tie2 = Copy(inbox, c, "c", 200, "Gamma report");
  Copy(inbox, c, "gone", 150, "Deleted report", /*deleted=*/1);
  auto oldest = Copy(inbox, c, "d", 100, "Delta report");
  Copy(inbox, c, "theirs", 250, "Other user", 0, /*kez_user=*/8);
  Copy(archive, c, "elsewhere", 260, "Another folder");
  auto data = [&](const KezEmail& e) { return *GetKezEmailDataByMessageId(acct, e.MessageId); };
  // Gives the message data an explicit sent time, which sets the position the neighbours are
  // looked up from.
  auto at = [&](const KezEmail& e, int64_t t) {
    auto d = data(e);
    d.TimeSent = t;
    return d;
  };
  const struct {
    const char* name;
    KezEmail current;
    int64_t time;
    std::string search;
    std::optional<std::string> previous, next;
  } cases[] = {
      {"newest has no previous", newest, 300, "", std::nullopt, tie1.Identifier},
      {"oldest has no next", oldest, 100, "", tie1.Identifier, std::nullopt},
      {"tie names the other on both sides", tie1, 200, "", tie2.Identifier, tie2.Identifier},
      {"tie, the other way", tie2, 200, "", tie1.Identifier, tie1.Identifier},
      {"search skips other subjects", tie2, 200, "REPORT", newest.Identifier, oldest.Identifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = GetNextPreviousId(c.current, c.search, at(c.current, c.time));
    EXPECT_EQ(n.previous, c.previous);
    EXPECT_EQ(n.next, c.next);
  }
  // A folder of one message.
  auto alone = Copy(drafts, c, "alone", 10, "x");
  auto n = GetNextPreviousId(alone, "", data(alone));
  EXPECT_FALSE(n.previous || n.next);
}

// Neighbours are found across folders here: the current copy is in the inbox and the one above it
// in the archive. The plain message at 220, the draft at 210 and the binned one at 190 are all
// nearer than 250 and 100, so each shows that its kind is skipped.
TEST_F(EncryptedFolderTest, EncryptedFolderNeighbours) {
  int64_t c = Conversation(acct, "e");
  auto cur = Copy(inbox, c, "cur", 200, "current");
  Copy(archive, c, "cur", 200, "current");  // a second copy: never its own neighbour
  auto up = Copy(archive, c, "up", 250, "above");
  Copy(inbox, c, "plain", 220, "plain above");
  Copy(drafts, c, "draft", 210, "draft above");
  Copy(trash, c, "binned", 190, "binned below");
  auto down = Copy(inbox, c, "down", 100, "below");
  for (const char* m : {"cur", "up", "draft", "binned", "down"}) Encrypt(m);
  auto d = *GetKezEmailDataByMessageId(acct, "cur");
  d.TimeSent = 200;
  auto n = GetNextPreviousIdForEncryptedFolder(cur, "", acct, d);
  EXPECT_EQ(n.previous, up.Identifier);
  EXPECT_EQ(n.next, down.Identifier);
  // The current message need not match the search itself. Three subjects contain the text, but
  // only the one at 250 is both encrypted and outside drafts, and nothing older matches.
  n = GetNextPreviousIdForEncryptedFolder(cur, "abov", acct, d);
  EXPECT_EQ(n.previous, up.Identifier);
  EXPECT_EQ(n.next, std::nullopt);
}

TEST_F(EncryptedFolderTest, ConversationNeighbours) {
  // Builds a conversation of one message, so its newest message is known and can be encrypted
  // later by the id made from its subject.
  auto conv = [&](const std::string& s, int64_t folder, int64_t time, const std::string& from = "Sender") {
    int64_t id = Conversation(acct, s);
    Email(acct, folder, id, "msg-" + s, time, from, from + "@example.org");
    return *GetKezEmailConversationById(id);
  };
  auto above = conv("above", inbox, 300);
  auto current = conv("current", inbox, 200);
  auto tie = conv("tie", inbox, 200, "Zed");
  auto below = conv("below", inbox, 100, "Zed");
  conv("archived", archive, 250);
  // The folder link places the conversation within the inbox, which is why the archived one at 250
  // must not come up as previous.
  auto link = *GetKezEmailConversationFolderByConversationIdFolderId(acct, current.Id, inbox);

  auto n = GetNextPreviousConversationId(current, "", link);
  EXPECT_EQ(n.previous, tie.ConversationID);
  EXPECT_EQ(n.next, tie.ConversationID);
  n = GetNextPreviousConversationId(current, "zed", link);  // a sender's name at its start
  EXPECT_EQ(n.previous, tie.ConversationID);
  // Starting from the tie, the search matches only the subject at 300. The current conversation
  // shares the time 200 but does not match, so nothing is left for next.
  n = GetNextPreviousConversationId(tie, "abo", *GetKezEmailConversationFolderByConversationIdFolderId(acct, tie.Id, inbox));
  EXPECT_EQ(n.previous, above.ConversationID);
  EXPECT_EQ(n.next, std::nullopt);

  // Encrypted folder: only conversations whose newest message is encrypted.
  for (const char* s : {"above", "current", "below"}) Encrypt(std::string("msg-") + s);
  n = GetNextPreviousIdForEncryptedFolderConversation(current, "", 200);
  EXPECT_EQ(n.previous, above.ConversationID);
  EXPECT_EQ(n.next, below.ConversationID);
}

}  // namespace
}  // namespace kez::mailbox
