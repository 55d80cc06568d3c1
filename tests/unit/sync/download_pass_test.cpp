// The download pass apart from the server: which UIDs a folder pass takes (pages, ranges,
// catch-up chunks that leave no gap), the prefetch range, the per-folder pass lock with its
// merged follow-ups, and which mail may act for the service (serials, verification codes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "imap/types.h"
#include "store/folder_sync_state.h"
#include "support/mail_store_fixture.h"
#include "sync/body_store.h"
#include "sync/download_pass.h"
#include "sync/folder_lock.h"
#include "support/loaded_wait.h"

namespace kez::sync {
namespace {

using namespace std::chrono_literals;

std::vector<uint32_t> Uids(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(ChooseUids, PagesRangesAndCatchUp) {
  struct Case {
    const char* name;
    UidChoiceInput in;
    std::vector<uint32_t> want;
    bool catch_up = false;
    size_t missing_left = 0;
    uint32_t low_uid = 0;
    bool clamped = false;
  };
  auto stored = [](uint32_t from, uint32_t to) {
    auto v = Uids(from, to);
    return std::set<uint32_t>(v.begin(), v.end());
  };
  const std::vector<Case> cases = {
      {"first pass, fewer than a page: all", {Uids(1, 30), 0, 0, 50}, Uids(1, 30), false, 0, 1},
      {"first pass, one more than a page: the newest page", {Uids(1, 51), 0, 0, 50}, Uids(2, 51), false, 0, 2},
      {"first pass in conversation view pages 200", {Uids(1, 500), 0, 0, 200}, Uids(301, 500), false, 0, 301},
      {"nothing new: the page again", {Uids(1, 500), 0, 0, 50, 500, true, 451, stored(451, 500)}, Uids(451, 500), false,
       0, 451},
      {"300 arrived: all of them, more than a page",
       {Uids(1, 800), 0, 0, 50, 500, true, 451, stored(451, 500)}, Uids(501, 800), true, 0, 451},
      {"a catch-up beyond a chunk: the newest chunk first",
       {Uids(1, 800), 0, 0, 50, 120, true, 451, stored(451, 500)}, Uids(681, 800), true, 180, 451},
      // A pass that broke after storing the newest part of a catch-up: the hole below is found.
      {"a hole left by a broken pass is fetched",
       {Uids(1, 800), 0, 0, 50, 500, true, 451, [&] {
          auto s = stored(451, 600);
          auto t = stored(700, 800);
          s.insert(t.begin(), t.end());
          return s;
        }()},
       Uids(601, 699), true, 0, 451},
      {"unknown low mark: above the highest stored UID",
       {Uids(1, 600), 0, 0, 50, 500, true, 0, stored(1, 560)}, Uids(561, 600), true, 0, 551},
      {"range", {Uids(10, 109), 3, 5, 50}, {12, 13, 14}},
      {"range clamped to the list", {Uids(1, 10), 8, 25, 50}, {8, 9, 10}, false, 0, 0, true},
      {"range one past the end selects nothing", {Uids(1, 10), 11, 10, 50}, {}},
      {"one message: taken for any range", {{42}, 5, 9, 50}, {42}},
      {"range starting at 0 starts at the first", {Uids(1, 10), 0, 2, 50}, {1, 2}},
      // A page's older block by count: the newest unlisted UIDs below the low mark, a hole left
      // above the positions first; copies above the mark are the folder's own pass's.
      {"older block: a hole above the positions first",
       {Uids(1, 420), 1, 5, 50, 500, true, 221, [&] {
          auto s = stored(1, 113);
          auto t = stored(119, 420);
          s.insert(t.begin(), t.end());
          return s;
        }(), true},
       Uids(114, 118)},
      {"older block: not above the low mark", {Uids(1, 425), 120, 169, 50, 500, true, 221, stored(170, 420), true},
       Uids(120, 169)},
      {"older block: nothing unlisted, nothing asked", {Uids(1, 40), 1, 5, 50, 500, true, 21, stored(1, 40), true}, {}},
  };
  for (const auto& c : cases) {
    UidChoice got = ChooseUids(c.in);
    EXPECT_EQ(got.selection, c.want) << c.name;
    EXPECT_EQ(got.catch_up, c.catch_up) << c.name;
    EXPECT_EQ(got.missing_left, c.missing_left) << c.name;
    EXPECT_EQ(got.range_clamped, c.clamped) << c.name;
    if (c.in.seq_from == 0 && c.in.seq_to == 0) {
      EXPECT_EQ(got.low_uid, c.low_uid) << c.name;
    }
  }
}

TEST(PrefetchRange, BelowTheFirstPage) {
  struct Case {
    uint32_t count;
    std::pair<uint32_t, uint32_t> want;
  };
  for (const auto& c : std::vector<Case>{{120, {1, 70}}, {500, {350, 450}}, {50, {0, 0}}, {51, {1, 1}}, {151, {1, 101}},
                                         {152, {2, 102}}}) {
    EXPECT_EQ(PrefetchRange(c.count, 50, 100), c.want) << c.count;
  }
}

TEST(FolderPassLock, OnePassPerFolderAndRequestsMergeIntoOneFollowUp) {
  auto owner = TryAcquireFolderPass(1, 10);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(TryAcquireFolderPass(1, 10)) << "a second pass on the folder";
  auto other_folder = TryAcquireFolderPass(1, 11);
  EXPECT_TRUE(other_folder) << "other folders are free";
  auto other_account = TryAcquireFolderPass(2, 10);
  EXPECT_TRUE(other_account);

  // Three requests while the pass runs: none runs, one follow-up carries them all.
  EXPECT_FALSE(AcquireOrCoalesceFolderPass(1, 10, 1));
  EXPECT_FALSE(AcquireOrCoalesceFolderPass(1, 10, 2));
  EXPECT_FALSE(AcquireOrCoalesceFolderPass(1, 10, 0));
  auto follow = owner->TakeFollowUp();
  ASSERT_TRUE(follow);
  EXPECT_EQ(*follow, 3u);
  EXPECT_FALSE(owner->TakeFollowUp()) << "each request is served once";

  // A waiting pass (a range asked for by the user) runs once the owner is done.
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto g = AcquireFolderPass(1, 10);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  owner->Release();
  ASSERT_EQ(waiter.wait_for(kez::testing::kLoadedWait), std::future_status::ready);
  EXPECT_TRUE(got);

  // A follow-up requested just as the owner lets go is handed to the next owner.
  auto second = AcquireOrCoalesceFolderPass(1, 10, 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(AcquireOrCoalesceFolderPass(1, 10, 2));
  second->Release();
  auto third = TryAcquireFolderPass(1, 10);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->TakeFollowUp(), std::optional<uint32_t>(2u));
}

TEST(FolderPassLock, ConcurrentRequestsNeverOverlapAndNoneIsLost) {
  std::atomic<int> running{0}, overlap{0}, passes{0};
  auto pass = [&] {
    if (++running > 1) ++overlap;
    std::this_thread::sleep_for(2ms);
    ++passes;
    --running;
  };
  std::atomic<int> requests{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ++requests;
        auto g = AcquireOrCoalesceFolderPass(3, 30, 1);
        if (!g) continue;
        pass();
        while (g->TakeFollowUp()) pass();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap, 0);
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, requests);
  // Every request either ran or was folded into a pass that started after it.
  auto g = TryAcquireFolderPass(3, 30);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->TakeFollowUp()) << "a follow-up was left behind";
}

// What the server may answer for "BODY[]", read by the client's reader as the pass and the opening
// read it: only a text holding something is a message; NIL, an empty literal or string (a message
// moved away since its UID was listed) and a missing section are not, unless the text came into a
// file by a fetch of its own.
TEST(BodyAnswer, OnlyATextHoldingSomethingIsAMessage) {
  struct Case {
    const char* name;
    std::string wire;
    bool read_elsewhere;
    bool no_message;
  };
  const std::vector<Case> cases = {
      {"NIL", "* 3 FETCH (UID 7 FLAGS (\\Seen) BODY[] NIL)\r\n", false, true},
      {"empty literal", "* 3 FETCH (UID 7 FLAGS () BODY[] {0}\r\n)\r\n", false, true},
      {"empty string", "* 3 FETCH (UID 7 FLAGS () BODY[] \"\")\r\n", false, true},
      // A message stored as a blank line is the server's message all the same.
      {"line ends only", "* 3 FETCH (UID 7 FLAGS () BODY[] {4}\r\n\r\n\r\n)\r\n", false, false},
      {"no section", "* 3 FETCH (UID 7 FLAGS ())\r\n", false, true},
      {"no section, text in a file", "* 3 FETCH (UID 7 FLAGS ())\r\n", true, false},
      {"NIL, text in a file", "* 3 FETCH (UID 7 FLAGS () BODY[] NIL)\r\n", true, true},
      {"a message", "* 3 FETCH (UID 7 FLAGS () BODY[] {29}\r\nFrom: a@x\r\nSubject: s\r\n\r\nhi\r\n)\r\n", false,
       false},
      {"a header alone", "* 3 FETCH (UID 7 FLAGS () BODY[] {14}\r\nSubject: s\r\n\r\n)\r\n", false, false},
      {"a text without header", "* 3 FETCH (UID 7 FLAGS () BODY[] {5}\r\nhello)\r\n", false, false},
  };
  for (const auto& c : cases) {
    auto r = imap::ParseResponse(c.wire);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    auto m = imap::ParseFetch(*r);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message;
    EXPECT_EQ(m->uid, 7u) << c.name;
    EXPECT_EQ(BroughtNoMessage(*m, "", c.read_elsewhere), c.no_message) << c.name;
    // The pass hands the section's own text as the stand-in: it changes nothing.
    const std::string* section = m->Section("");
    EXPECT_EQ(BroughtNoMessage(*m, section ? *section : "", c.read_elsewhere), c.no_message) << c.name;
  }
  EXPECT_TRUE(IsNoBody(Error(ErrorKind::Protocol, std::string(kNoBody))));
  EXPECT_FALSE(IsNoBody(Error(ErrorKind::Io, std::string(kNoBody))));
}

class ServiceMailTest : public store::testing::MailStoreTest {};

TEST_F(ServiceMailTest, SerialTrustedOnlyForKnownServiceMessagesOfItsForm) {
  int64_t account = Account("ann@example.org");
  int64_t other = Account("bob@example.org");
  store::KezEmailData d;
  d.EmailAccountId = account;
  d.MessageId = "imported@example.org";
  d.KezMessageId = "SN-2024_0001";
  ASSERT_TRUE(store::AddKezEmailData(d));
  struct Case {
    std::string header;
    int64_t account;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"SN-2024_0001", account, "SN-2024_0001"},
                                         {"  SN-2024_0001 ", account, "SN-2024_0001"},
                                         {"SN-2024_0001", other, ""},
                                         {"SN-9999", account, ""},
                                         {"SN-2024_0001' OR '1'='1", account, ""},
                                         {"", account, ""}}) {
    EXPECT_EQ(TrustedServiceSerial(c.header, c.account), c.want) << c.header;
  }
}

TEST(ServiceVerification, OnlyTheServiceSenderToTheVerifiedAddress) {
  store::EmailAccount own;
  own.EmailAccountEmail = "Ann@Example.org";
  store::EmailAccount second;
  second.EmailAccountEmail = "ann.work@example.org";
  store::KezUser user;
  user.PrimaryEmailAddress = "ann@example.org";
  const std::string service = "noreply@kestrune.com";
  struct Case {
    const char* name;
    std::string sender;
    const store::EmailAccount* account;
    std::string service_sender;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"service to the verified address", "NoReply@kestrune.com", &own, service, true},
                                         {"anyone else", "mallory@evil.example", &own, service, false},
                                         {"look-alike sender", "noreply@kestrune.com.evil", &own, service, false},
                                         {"another account of the user", service, &second, service, false},
                                         {"no service sender configured", service, &own, "", false}}) {
    EXPECT_EQ(MayVerifyAccount(c.sender, *c.account, user, c.service_sender), c.want) << c.name;
  }
}

TEST_F(ServiceMailTest, FolderStateAndCountersKeepOtherFields) {
  int64_t account = Account("ann@example.org");
  int64_t folder = Folder(account, "INBOX", "inbox");
  auto s = store::GetFolderSyncState(folder);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UidValidity, 0u);
  s->UidValidity = 77;
  s->LowUid = 12;
  ASSERT_TRUE(store::SaveFolderSyncState(*s));
  s->LowUid = 13;
  ASSERT_TRUE(store::SaveFolderSyncState(*s));
  auto back = store::GetFolderSyncState(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UidValidity, 77u);
  EXPECT_EQ(back->LowUid, 13u);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM folder_sync_state"), 1);

  // Another writer renamed the folder meanwhile; the counters do not undo that.
  auto row = store::GetEmailFolderById(folder);
  ASSERT_TRUE(row);
  row->Name = "Renamed";
  ASSERT_TRUE(store::UpdateEmailFolderById(*row));
  ASSERT_TRUE(store::UpdateEmailFolderCounters(folder, 120, 4001));
  row = store::GetEmailFolderById(folder);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "Renamed");
  EXPECT_EQ(row->MailCount, 120u);
  EXPECT_EQ(row->LastUid, 4001u);
}

TEST_F(ServiceMailTest, DraftCopiesAndStoredUids) {
  int64_t account = Account("ann@example.org");
  int64_t inbox = Folder(account, "INBOX", "inbox");
  int64_t drafts = Folder(account, "Drafts", "drafts");
  int64_t conv = Conversation(account, "s");
  Email(account, inbox, conv, "in-inbox@x", 1);
  Email(account, drafts, conv, "in-drafts@x", 2);
  EXPECT_TRUE(store::CheckDraftEmailExistsByMessageId(account, 7, "in-drafts@x"));
  EXPECT_FALSE(store::CheckDraftEmailExistsByMessageId(account, 7, "in-inbox@x"));
  EXPECT_FALSE(store::CheckDraftEmailExistsByMessageId(account, 8, "in-drafts@x")) << "another user";

  for (int i = 0; i < 5; ++i) Email(account, inbox, conv, "m" + std::to_string(i) + "@x", 10 + i);
  auto uids = store::GetKezEmailUidsInFolder(account, inbox, 4);
  ASSERT_TRUE(uids);
  // The fixture numbers UIDs across folders: 1 (inbox), 2 (drafts), then 3..7 in the inbox.
  EXPECT_EQ(*uids, (std::set<uint32_t>{4, 5, 6, 7}));
  auto with_uid = store::GetKezEmailsWithUidInFolder(account, inbox);
  ASSERT_TRUE(with_uid);
  EXPECT_EQ(with_uid->size(), 6u);
}

}  // namespace
}  // namespace kez::sync
