// Request channels and workers: capacity, the user-id guard, history, and which operation a
// request reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <type_traits>

#include "jobs/channels.h"
#include "util/log.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

// Silences console logging for each test and turns it on again afterwards, because the setting
// belongs to the process and would otherwise reach later tests.
class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetConsole(false); }
  void TearDown() override { log::SetConsole(true); }
};

// Sets one member of Operations to a callable that does nothing.
template <auto Member>
void BindOne(Operations& ops) {
  using Fn = std::remove_reference_t<decltype(ops.*Member)>;
  using R = typename Fn::result_type;
  // Accepting any arguments lets one lambda fit every member's signature. For a member with a
  // result it returns a default value, such as 0 for an int; for a void member the return is
  // compiled out.
  ops.*Member = [](auto&&...) -> R {
    if constexpr (!std::is_void_v<R>) return R{};
  };
}

// Guards the link between the members of Operations and the names reported for them, which nothing
// in the language keeps in step.
TEST_F(ChannelsTest, UnboundOperationsNamesEachUnsetMemberByItsField) {
  struct Case {
    const char* field;
    // Each instance of BindOne is a separate function with this same signature, so a plain pointer
    // can select the member to set.
    void (*bind)(Operations&);
  };
  // The order of the entries matters: the first check compares these names with the reported list
  // position by position.
  const std::vector<Case> cases = {
      {"FetchAllEmails", BindOne<&Operations::FetchAllEmails>},
      {"FetchAllEmailFolders", BindOne<&Operations::FetchAllEmailFolders>},
      {"FetchAllEmailFoldersForEmailAccount", BindOne<&Operations::FetchAllEmailFoldersForEmailAccount>},
      {"FetchAllEmailFoldersStatus", BindOne<&Operations::FetchAllEmailFoldersStatus>},
      {"SyncAllEmails", BindOne<&Operations::SyncAllEmails>},
      {"SynchEncryptedEmailsWithImap", BindOne<&Operations::SynchEncryptedEmailsWithImap>},
      {"StartImapIdle", BindOne<&Operations::StartImapIdle>},
      {"ProcessPendingEmailsHeaderBatchDownload", BindOne<&Operations::ProcessPendingEmailsHeaderBatchDownload>},
      {"ResetImapIdleConnections", BindOne<&Operations::ResetImapIdleConnections>},
      {"ImportAllContacts", BindOne<&Operations::ImportAllContacts>},
      {"FetchSingleContact", BindOne<&Operations::FetchSingleContact>},
      {"TriggerContactPermission", BindOne<&Operations::TriggerContactPermission>},
      {"ImportAllNotifications", BindOne<&Operations::ImportAllNotifications>},
      {"ProcessPendingNotifications", BindOne<&Operations::ProcessPendingNotifications>},
      {"ProcessContactDeviceNotification", BindOne<&Operations::ProcessContactDeviceNotification>},
      {"ProcessPendingDeviceNotification", BindOne<&Operations::ProcessPendingDeviceNotification>},
      {"NotifyNewPrivateKey", BindOne<&Operations::NotifyNewPrivateKey>},
      {"InstallKezUserDevice", BindOne<&Operations::InstallKezUserDevice>},
      {"SyncPopularEmailProviders", BindOne<&Operations::SyncPopularEmailProviders>},
      {"CheckForUpdate", BindOne<&Operations::CheckForUpdate>},
      {"SendEmailFromDraft", BindOne<&Operations::SendEmailFromDraft>},
      {"SendKezApiEncryptedEmailFromDraft", BindOne<&Operations::SendKezApiEncryptedEmailFromDraft>},
      {"CopyToImapFromDraft", BindOne<&Operations::CopyToImapFromDraft>},
  };
  // Every member is a std::function, all of one size: this counts the members, so a member
  // added without its name fails here.
  ASSERT_EQ(cases.size(), sizeof(Operations) / sizeof(std::function<void()>));

  std::vector<std::string> fields;
  for (const auto& c : cases) fields.push_back(c.field);
  EXPECT_EQ(UnboundOperations(Operations{}), fields) << "all of them, in declaration order";

  Operations all;
  for (const auto& c : cases) {
    // A fresh set with one bound member must leave 22 names. The size shows that just one name
    // went, and the count of zero shows that it was the right one.
    Operations one;
    c.bind(one);
    auto left = UnboundOperations(one);
    EXPECT_EQ(left.size(), cases.size() - 1) << c.field;
    EXPECT_EQ(std::count(left.begin(), left.end(), std::string(c.field)), 0) << c.field;
    // Binding into the shared set as well builds up a fully bound one, which is checked after the
    // loop.
    c.bind(all);
  }
  EXPECT_TRUE(UnboundOperations(all).empty());
}

TEST_F(ChannelsTest, SenderWaitsWhileTheChannelHoldsAHundred) {
  RequestChannel<ContactRequestEvent> ch("test");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Put({i}));
  // TryPut reports a full channel at once, where Put would wait; that makes it usable on the
  // test's own thread.
  EXPECT_FALSE(ch.TryPut({100}));
  std::atomic<bool> done{false};
  // The 101st request has to be sent from another thread, because nobody takes from the channel
  // until the check that the sender is still waiting.
  std::thread sender([&] {
    ch.Put({100});
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  // Take returns the oldest request, user 0, and frees the one place that the sender needs.
  auto first = ch.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UserId, 0);
  sender.join();
  EXPECT_TRUE(done.load());
  // One was taken and the waiting one came in, so 100 - 1 + 1 leaves the channel full again.
  EXPECT_EQ(ch.Size(), 100u);
}

TEST_F(ChannelsTest, WorkerSkipsUserZeroButKeepsItInTheHistory) {
  std::vector<int64_t> polled;
  Operations ops;
  ops.NotifyNewPrivateKey = [&](int64_t user) { polled.push_back(user); };
  RequestChannel<PrivateKeyCheckRequestEvent> ch("test");
  for (int64_t u : {0, 5, 0, 9}) ch.Put({u});
  // Closing first lets the worker run on the test's thread: it works through what is queued and
  // then returns. Closing alone does not drop queued requests.
  ch.Close();
  RunWorker(ch, HandlePrivateKeyCheckRequest, ops, 0ms);
  EXPECT_EQ(polled, (std::vector<int64_t>{5, 9}));
  auto h = ch.History();
  // All four requests are in the history, in order, although only two reached the operation.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].UserId, 0);
  EXPECT_EQ(h[3].UserId, 9);
}

TEST_F(ChannelsTest, HistoryKeepsTheLastTwenty) {
  RequestChannel<NotificationRequestEvent> ch("test");
  for (int64_t u = 1; u <= 25; ++u) ch.Put({u});
  ch.Close();
  // No operation is bound, yet the history fills: a request is recorded whether or not anything
  // handles it.
  RunWorker(ch, HandleNotificationRequest, Operations{}, 0ms);
  auto h = ch.History();
  ASSERT_EQ(h.size(), 20u);
  // Of 25 requests the oldest five are gone, so the history runs from 6 to 25.
  EXPECT_EQ(h.front().UserId, 6);
  EXPECT_EQ(h.back().UserId, 25);
}

// A request can match several rules at once, so the cases show which one wins. Each must lead to
// exactly one call.
TEST_F(ChannelsTest, MailFetchRulesPickTheOperation) {
  std::vector<std::string> calls;
  Operations ops;
  ops.FetchAllEmails = [&](int64_t u, int64_t a, const std::string& f) {
    calls.push_back("FetchAllEmails " + std::to_string(u) + " " + std::to_string(a) + " " + f);
  };
  ops.FetchAllEmailFoldersForEmailAccount = [&](int64_t u, int64_t a, bool fetch, bool prefetch, bool idle) {
    // The flags are written as digits, in argument order: "110" means fetch and prefetch are set
    // and IDLE is not.
    calls.push_back("ForAccount " + std::to_string(a) + " " + std::to_string(fetch) + std::to_string(prefetch) +
                    std::to_string(idle));
  };
  ops.FetchAllEmailFolders = [&](int64_t u, bool fetch, bool headers, bool skip) {
    calls.push_back("AllFolders " + std::to_string(u) + " " + std::to_string(fetch) + std::to_string(headers) +
                    std::to_string(skip));
  };
  struct Case {
    EmailRequestEvent r;
    std::string expected;
  };
  // Prefetch and header-only are set in each request, so a 0 in the recorded digits comes from the
  // rules and not from the input.
  auto req = [](int64_t account, std::string folder, bool inbox, bool folders) {
    EmailRequestEvent r;
    r.UserId = 7;
    r.EmailAccountId = account;
    r.FolderIdentifier = std::move(folder);
    r.OnlyFetchInbox = inbox;
    r.OnlyFetchFolders = folders;
    r.PrefetchNextEmails = true;
    r.FetchOnlyEmailHeader = true;
    return r;
  };
  // A folder together with an account wins over both flags. Without a folder, a set flag selects
  // the account call, where prefetch passes only with inbox-only. With neither flag, or with
  // account 0, the call covers all folders, even if a folder was given.
  const std::vector<Case> cases = {
      {req(3, "abc", true, true), "FetchAllEmails 7 3 abc"},
      {req(3, "", true, true), "ForAccount 3 110"},
      {req(3, "", false, true), "ForAccount 3 000"},
      {req(3, "", false, false), "AllFolders 7 110"},
      {req(0, "abc", true, true), "AllFolders 7 110"},
  };
  for (const auto& c : cases) {
    // Clearing before each case means that the check for one call cannot be met by a call left
    // from the case before.
    calls.clear();
    HandleEmailRequest(c.r, ops);
    ASSERT_EQ(calls.size(), 1u) << c.expected;
    EXPECT_EQ(calls[0], c.expected);
  }
  calls.clear();
  HandleEmailRequest(req(3, "abc", false, false), Operations{});  // nothing bound: nothing happens
  EXPECT_TRUE(calls.empty());
}

// The status call gets a folder identifier only when the request names exactly one folder, whereas
// SyncAllEmails gets the full list in each case.
TEST_F(ChannelsTest, SyncRequestPassesTheOnlyFolderIdentifier) {
  std::vector<std::string> status_ids;
  std::vector<size_t> synced;
  Operations ops;
  ops.FetchAllEmailFoldersStatus = [&](int64_t, int64_t, const std::string& f) { status_ids.push_back(f); };
  ops.SyncAllEmails = [&](int64_t, int64_t, const std::vector<EmailFolderRef>& folders) { synced.push_back(folders.size()); };
  EmailFolderRef a{1, 2, "ida", "INBOX"}, b{2, 2, "idb", "Sent"};
  // One folder passes "ida". The next two requests, with no folder and with two, both pass an
  // empty identifier.
  HandleEmailSyncRequest({4, 2, {a}}, ops);
  HandleEmailSyncRequest({4, 2, {}}, ops);
  HandleEmailSyncRequest({4, 2, {a, b}}, ops);
  // User 0 is ignored by both operations, which is why three results are expected from four
  // requests.
  HandleEmailSyncRequest({0, 2, {a}}, ops);
  EXPECT_EQ(status_ids, (std::vector<std::string>{"ida", "", ""}));
  EXPECT_EQ(synced, (std::vector<size_t>{1, 0, 2}));
}

TEST_F(ChannelsTest, SingleContactFetchesOrProcessesTheNotification) {
  std::vector<std::string> calls;
  Operations ops;
  ops.FetchSingleContact = [&](int64_t c) -> kez::Status {
    calls.push_back("fetch " + std::to_string(c));
    return Ok();
  };
  ops.ProcessContactDeviceNotification = [&](int64_t n, int64_t c) {
    calls.push_back("process " + std::to_string(n) + " " + std::to_string(c));
  };
  // The contact id comes first and the notification id second. With notification 0 the contact is
  // fetched; with 7 the notification is processed instead, and the operation receives the two ids
  // in the opposite order.
  HandleSingleContactRequest({12, 0}, ops);
  HandleSingleContactRequest({12, 7}, ops);
  // Contact 0 stops the request even though a notification is given, so it adds nothing to the
  // list.
  HandleSingleContactRequest({0, 7}, ops);
  EXPECT_EQ(calls, (std::vector<std::string>{"fetch 12", "process 7 12"}));
}

// Sends each handler requests that its guard must stop and one that it must let through, so every
// counter has to end at exactly 1.
TEST_F(ChannelsTest, GuardsOfTheOtherWorkers) {
  int encrypted = 0, contacts = 0, pending = 0, process = 0, headers = 0;
  Operations ops;
  ops.SynchEncryptedEmailsWithImap = [&] { ++encrypted; };
  // Adding the page instead of counting calls checks the argument too: one call for page 1 gives
  // 1.
  ops.ImportAllContacts = [&](int page) { contacts += page; };
  ops.ProcessPendingNotifications = [&] { ++pending; };
  ops.ProcessPendingDeviceNotification = [&](int64_t, int64_t) { ++process; };
  ops.ProcessPendingEmailsHeaderBatchDownload = [&](int64_t, int64_t, int64_t, const std::vector<int64_t>&) -> kez::Status {
    ++headers;
    // The handler is called directly and has to cope with a failed status: the test only needs the
    // call to have been made.
    return Fail("ignored");
  };
  HandleEncryptedEmailRequest({0, "x"}, ops);
  HandleEncryptedEmailRequest({1, "x"}, ops);
  HandleContactRequest({0}, ops);
  HandleContactRequest({1}, ops);
  HandlePendingNotificationsRequest({0}, ops);
  HandlePendingNotificationsRequest({2}, ops);
  // Both ids must be set: {2, 0} and {0, 3} are each stopped, and only {2, 3} reaches the
  // operation.
  HandlePendingNotificationProcessRequest({2, 0}, ops);
  HandlePendingNotificationProcessRequest({0, 3}, ops);
  HandlePendingNotificationProcessRequest({2, 3}, ops);
  // A valid user is not enough here: the 0 in second place stops this request, while the next one
  // passes with 2.
  HandlePendingEmailHeaderDownloadRequest({1, 0, 5, {1}}, ops);
  HandlePendingEmailHeaderDownloadRequest({1, 2, 5, {1, 2}}, ops);
  EXPECT_EQ(encrypted, 1);
  EXPECT_EQ(contacts, 1);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(process, 1);
  EXPECT_EQ(headers, 1);
}

}  // namespace
}  // namespace kez::jobs
