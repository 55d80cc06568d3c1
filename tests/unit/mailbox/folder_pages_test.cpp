// Folder page figures, fetch ranges and tie groups, the stored-folder message search, and the
// background fetches of a short later page against a small store and a scripted download pass.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "mailbox/folder_pages.h"
#include "store/email_settings.h"
#include "support/views_fixture.h"

namespace kez::mailbox {
namespace {

using nlohmann::ordered_json;
using namespace kez::store;

TEST(FolderPageFigures, LimitOffsetAndEnd) {
  struct Case {
    int64_t page, limit, want_limit, want_offset;
  } cases[] = {
      {0, 0, 10, 0},     // no page, no limit: the defaults
      {1, 10, 10, 0},    {3, 10, 10, 20}, {2, 0, 10, 10},
      {-2, 10, 10, 0},   // a page below 1 reads as the first
      {1, -5, 1, 0},     // a negative limit never reaches the queries
      {2, 500, 100, 100},  // nor one above the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " limit " << c.limit);
    auto p = PageFiguresOf(c.page, c.limit);
    EXPECT_EQ(p.limit, c.want_limit);
    EXPECT_EQ(p.offset, c.want_offset);
    EXPECT_EQ(p.end, c.want_offset + c.want_limit);
  }
  // Page numbers far past any folder: an offset beyond every total, the empty page, no
  // overflow into a negative offset.
  for (int64_t page : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 10 + 7}) {
    for (int64_t limit : {0, 1, 100}) {
      SCOPED_TRACE(::testing::Message() << "page " << page << " limit " << limit);
      auto p = PageFiguresOf(page, limit);
      EXPECT_GT(p.offset, int64_t{1} << 40);
      EXPECT_GT(p.end, p.offset);
      ordered_json meta = ordered_json::object();
      SetPagingKeys(meta, p, 25);
      EXPECT_EQ(meta["next_page"], false);
      EXPECT_EQ(meta["limit_end"], 25);
    }
  }
}

TEST(FolderPageFigures, PagingKeysAgainstTotal) {
  struct Case {
    int64_t page, total;
    int64_t start, end;
    bool previous, next;
  } cases[] = {
      {1, 25, 1, 10, false, true},   {3, 25, 21, 25, true, false}, {0, 0, 0, 0, false, false},
      {5, 25, 41, 25, true, false},  // beyond the end: the start past the total, the end at it
      {2, 20, 11, 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " total " << c.total);
    ordered_json meta = ordered_json::object();
    SetPagingKeys(meta, PageFiguresOf(c.page, 10), c.total);
    EXPECT_EQ(meta["limit_start"], c.start);
    EXPECT_EQ(meta["limit_end"], c.end);
    EXPECT_EQ(meta["previous_page"], c.previous);
    EXPECT_EQ(meta["next_page"], c.next);
  }
}

TEST(FolderPageFigures, OlderBlockBelowTheStoredMessages) {
  struct Case {
    int64_t server, stored, limit;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {100, 20, 10, std::pair{70u, 80u}},
      {15, 3, 10, std::pair{2u, 12u}},
      {8, 2, 10, std::pair{1u, 6u}},
      {20, 10, 10, std::pair{1u, 10u}},  // limit equal to the end: from the first position
      {5, 5, 10, std::nullopt},          // nothing older
      {3, 7, 10, std::nullopt},          // the folder shrank below the store: no wrap-around
      {0, 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.server << "/" << c.stored << "/" << c.limit);
    auto r = OlderBlock(c.server, c.stored, c.limit);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->from, c.want->first);
      EXPECT_EQ(r->to, c.want->second);
    }
  }
}

TEST(FolderPageFigures, TieGroupOfTheLastSendingTime) {
  auto row = [](int64_t id, int64_t time) { return ordered_json{{"id", id}, {"time_sent", time}}; };
  struct Case {
    const char* name;
    std::vector<ordered_json> rows;
    int64_t time;
    std::vector<int64_t> ids;
  } cases[] = {
      {"distinct times", {row(1, 30), row(2, 20), row(3, 10)}, 10, {3}},
      {"two last rows tie", {row(1, 30), row(2, 10), row(3, 10)}, 10, {2, 3}},
      {"unreadable last row", {row(1, 30), row(2, 20), ordered_json::object()}, 20, {2}},
      {"empty page", {}, 0, {}},
      {"only unreadable rows", {ordered_json::object()}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = TieGroupOf(c.rows);
    EXPECT_EQ(g.last_time, c.time);
    EXPECT_EQ(g.ids, c.ids);
  }
}

class FolderPagesStoreTest : public store::testing::ViewsTest {
 protected:
  // One message in a conversation of its own (or in `conversation`), sent at `time`.
  KezEmail Message(int64_t folder, const std::string& id, int64_t time, const std::string& subject,
                   int64_t conversation = 0, const std::string& from_name = "Sender",
                   const std::string& from_address = "sender@example.org") {
    if (conversation == 0) conversation = Conversation(acct, id);
    auto e = Email(acct, folder, conversation, id, time, from_name, from_address);
    e.Subject = subject;
    EXPECT_TRUE(UpdateKezEmailById(e));
    EditData(acct, id, [&](KezEmailData& d) {
      d.TimeSent = time;
      d.Subject = subject;
    });
    return e;
  }
  void SetCounts(int64_t folder, uint32_t mail_count) {
    auto f = GetEmailFolderById(folder);
    ASSERT_TRUE(f);
    f->MailCount = mail_count;
    ASSERT_TRUE(UpdateEmailFolderById(*f));
  }
  void Authenticate(int value) {
    EmailSettings s;
    s.EmailAccountId = acct;
    s.IsAuthenticated = value;
    ASSERT_TRUE(AddEmailSettings(s));
  }

  // A download pass that "finds" positions from..to of the folder (position n sent at time n)
  // and records the ranges it was asked for; `same_conversation` files them all in one.
  struct Recorded {
    uint32_t from, to;
    bool background;
  };
  FetchMoreServices Scripted(bool same_conversation = false) {
    FetchMoreServices s;
    s.sync_range = [this, same_conversation](const EmailAccount&, const EmailSettings&,
                                             const std::vector<EmailFolder>& folders, uint32_t from, uint32_t to,
                                             bool background) -> Status {
      ranges.push_back({from, to, background});
      int64_t shared = same_conversation ? Conversation(acct, "block" + std::to_string(from)) : 0;
      for (uint32_t n = from; n <= to; ++n) Message(folders.front().Id, "pos" + std::to_string(n), n, "Old", shared);
      return Ok();
    };
    s.publish_conversations = [this](const ordered_json& page) { conversation_pushes.push_back(page); };
    s.publish_emails = [this](const ordered_json& page) { email_pushes.push_back(page); };
    return s;
  }
  FetchMoreRequest Request(int64_t folder, int64_t stored, int64_t page) {
    return {7, acct, stored, folder, PageFiguresOf(page, 10), "INBOX[page = " + std::to_string(page) + "]->"};
  }
  // The newest `n` of a folder of `server` messages are stored: positions server-n+1..server.
  void StoreNewest(int64_t folder, int n, int server) {
    for (int pos = server - n + 1; pos <= server; ++pos) Message(folder, "pos" + std::to_string(pos), pos, "New");
    SetCounts(folder, static_cast<uint32_t>(server));
  }

  std::vector<Recorded> ranges;
  std::vector<ordered_json> conversation_pushes, email_pushes;
};

TEST_F(FolderPagesStoreTest, SearchMatchesPercentAndUnderscoreLiterally) {
  Message(inbox, "a", 10, "100% sure");
  Message(inbox, "b", 20, "1000 sure");
  Message(inbox, "c", 30, "a_b plan");
  Message(inbox, "d", 40, "axb plan");
  Message(inbox, "e", 50, "Lunch", 0, "Zed_Admin", "zed@example.org");
  Message(inbox, "f", 60, "Dinner", 0, "Zedx", "zz@example.org");
  Message(trash, "g", 70, "100% sure too");  // another folder
  auto subjects = [&](const std::string& text) {
    std::vector<std::string> out;
    auto rows = SearchFolderEmails(*GetEmailFolderById(inbox), 7, text, 0, 10);
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<ordered_json>{})) out.push_back(r.value("subject", ""));
    return out;
  };
  EXPECT_EQ(subjects("0%"), (std::vector<std::string>{"100% sure"}));
  EXPECT_EQ(subjects("a_b"), (std::vector<std::string>{"a_b plan"}));
  EXPECT_EQ(subjects("zed_"), (std::vector<std::string>{"Lunch"}));  // sender name, any case
  EXPECT_EQ(subjects("SURE"), (std::vector<std::string>{"1000 sure", "100% sure"}));
  EXPECT_EQ(subjects("%"), (std::vector<std::string>{"100% sure"}));
}

TEST_F(FolderPagesStoreTest, ConversationFetchFillsAShortLaterPage) {
  Authenticate(1);
  StoreNewest(inbox, 20, 100);
  FetchMoreConversations(Request(inbox, 20, 3), Scripted());

  ASSERT_EQ(ranges.size(), 1u);  // 31 conversations after the first block: no second fetch
  EXPECT_EQ(ranges[0].from, 70u);
  EXPECT_EQ(ranges[0].to, 80u);
  EXPECT_TRUE(ranges[0].background);
  ASSERT_EQ(conversation_pushes.size(), 1u);
  const auto& data = conversation_pushes[0];
  ASSERT_EQ(data["conversations"].size(), 10u);
  EXPECT_EQ(data["conversations"][0]["time_sent"], 80);  // the newest fetched position
  EXPECT_EQ(data["conversations"][9]["time_sent"], 71);
  EXPECT_EQ(data["conversations"][0]["folder"]["mail_count"], 31);
  const auto& meta = data["meta"];
  EXPECT_EQ(meta["current_page"], 3);
  EXPECT_EQ(meta["total"], 31);
  EXPECT_EQ(meta["limit_start"], 21);
  EXPECT_EQ(meta["limit_end"], 30);
  EXPECT_EQ(meta["nextMailsCount"], 1);
  EXPECT_EQ(meta["next_page"], true);
  EXPECT_EQ(meta["lastConversationLastTimeSent"], 71);
  EXPECT_EQ(meta["wait_for_more"], false);
  EXPECT_EQ(meta["is_encrypted_folder"], 0);
  EXPECT_EQ(data["folder"]["id"], inbox);
}

TEST_F(FolderPagesStoreTest, ConversationFetchTakesASecondBlockWhenThreadsMerge) {
  Authenticate(1);
  StoreNewest(inbox, 20, 100);
  // Every fetched block lands in one conversation: the page still lacks conversations.
  FetchMoreConversations(Request(inbox, 20, 3), Scripted(/*same_conversation=*/true));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].from, 59u);  // 100 on the server, 31 stored after the first block
  EXPECT_EQ(ranges[1].to, 69u);
  EXPECT_FALSE(ranges[1].background);
  ASSERT_EQ(conversation_pushes.size(), 1u);
  EXPECT_EQ(conversation_pushes[0]["meta"]["total"], 31);  // stored messages after the first fetch
  EXPECT_EQ(conversation_pushes[0]["conversations"][0]["folder"]["mail_count"], 22);
}

TEST_F(FolderPagesStoreTest, ConversationFetchWithoutServerLoginPushesAReducedPage) {
  StoreNewest(inbox, 2, 40);
  // First without any server settings, then with settings whose login is not confirmed.
  for (const char* name : {"no settings", "not authenticated"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "not authenticated") Authenticate(0);
    ranges.clear();
    conversation_pushes.clear();
    FetchMoreConversations(Request(inbox, 2, 2), Scripted());
    EXPECT_TRUE(ranges.empty());
    ASSERT_EQ(conversation_pushes.size(), 1u);
    const auto& data = conversation_pushes[0];
    EXPECT_FALSE(data.contains("conversations"));
    EXPECT_FALSE(data["meta"].contains("total"));
    EXPECT_EQ(data["meta"]["wait_for_more"], false);
    EXPECT_EQ(data["meta"]["lastConversationLastTimeSent"], 0);
    EXPECT_EQ(data["meta"]["current_page"], 2);
    EXPECT_TRUE(data["meta"].contains("nextMailsCount"));
  }
}

TEST_F(FolderPagesStoreTest, FetchOfAShrunkFolderFetchesNothingAndStillPushes) {
  Authenticate(1);
  StoreNewest(inbox, 12, 12);
  SetCounts(inbox, 5);  // the server now holds fewer than the store
  FetchMoreConversations(Request(inbox, 12, 2), Scripted());
  FetchMoreEmails(Request(inbox, 12, 2), Scripted());
  EXPECT_TRUE(ranges.empty());
  ASSERT_EQ(conversation_pushes.size(), 1u);
  EXPECT_EQ(conversation_pushes[0]["conversations"].size(), 2u);
  ASSERT_EQ(email_pushes.size(), 1u);
  EXPECT_EQ(email_pushes[0]["emails"].size(), 2u);
}

TEST_F(FolderPagesStoreTest, MessageFetchPushesTheRebuiltPage) {
  Authenticate(1);
  StoreNewest(inbox, 10, 30);
  FetchMoreEmails(Request(inbox, 10, 2), Scripted());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].from, 10u);
  EXPECT_EQ(ranges[0].to, 20u);
  ASSERT_EQ(email_pushes.size(), 1u);
  const auto& data = email_pushes[0];
  ASSERT_EQ(data["emails"].size(), 10u);
  EXPECT_EQ(data["emails"][0]["time_sent"], 20);
  EXPECT_EQ(data["meta"]["total"], 30);
  EXPECT_EQ(data["meta"]["limit_start"], 11);
  EXPECT_EQ(data["meta"]["limit_end"], 20);
  EXPECT_EQ(data["meta"]["next_page"], true);
  EXPECT_EQ(data["meta"]["current_page"], 2);
  EXPECT_EQ(data["meta"]["wait_for_more"], false);
  EXPECT_EQ(data["folder"]["id"], inbox);
}

TEST_F(FolderPagesStoreTest, MessageFetchPushesNothingWithoutServerLoginOrFolder) {
  Authenticate(0);
  StoreNewest(inbox, 2, 30);
  FetchMoreEmails(Request(inbox, 2, 2), Scripted());
  FetchMoreEmails(Request(999, 2, 2), Scripted());
  FetchMoreConversations(Request(999, 2, 2), Scripted());
  EXPECT_TRUE(ranges.empty());
  EXPECT_TRUE(email_pushes.empty());
  EXPECT_TRUE(conversation_pushes.empty());
}

}  // namespace
}  // namespace kez::mailbox
