// The listing of a large inbox's older messages by scrolling its conversation pages, while
// messages move to and from a small folder whose pages are read too: the inbox is listed down to
// its oldest message, and a page of the small folder whose messages are all listed asks the
// server for nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mail_program.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::MailProgram;

// Several conversation pages of 50 below the first download (its newest 200 in conversation view).
constexpr int kInbox = 420;
constexpr int kWork = 20;
constexpr int kPage = 50;
constexpr int kRounds = 6;
constexpr int kMoved = 5;

class FolderPagingTest : public kez::testing::ProgramSuite<FolderPagingTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }

 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    std::vector<std::string> inbox, work;
    for (int i = 1; i <= kInbox; ++i) inbox.push_back(Note("in", i));
    for (int i = 1; i <= kWork; ++i) work.push_back(Note("work", i));
    if (!program_->SeedMany("a", "INBOX", inbox)) start_error_ = "cannot seed INBOX";
    else if (!program_->SeedMany("a", "Work", work)) start_error_ = "cannot seed Work";
    if (!start_error_.empty()) return;
    auto added = program_->AddMailAccount("a", "", 0);
    start_error_ = added.error;
    account_ = added.id;
  }

  // Message n of a folder: its own subject (its own conversation), n minutes after 00:00.
  static std::string Note(const std::string& tag, int n) {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, 14 Dec 2026 %02d:%02d:00 +0000", n / 60, n % 60);
    return "From: x@other.test\r\nTo: a@mail.test\r\nSubject: " + tag + " " + std::to_string(n) + "\r\nDate: " + date +
           "\r\nMessage-ID: <" + tag + "-" + std::to_string(n) + "@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: "
           "text/plain; charset=utf-8\r\n\r\nBody " + std::to_string(n) + "\r\n";
  }

  std::string Account() const { return std::to_string(account_); }
  int64_t FolderId(const std::string& name) {
    return P().Count("SELECT COALESCE(MAX(id), 0) FROM folder WHERE folder_email_account_id = " + Account() +
                     " AND full_name = '" + name + "'");
  }
  std::string Identifier(int64_t folder) {
    return P().Text("SELECT identifier FROM folder WHERE id = " + std::to_string(folder));
  }
  int64_t Stored(int64_t folder) {
    return P().Count("SELECT COUNT(*) FROM email WHERE folder_id = " + std::to_string(folder) + " AND is_deleted = 0");
  }
  // Rows of the account holding one of the seeded messages, each message once.
  int64_t Listed(const std::string& tag) {
    return P().Count("SELECT COUNT(DISTINCT message_id) FROM email WHERE email_account_id = " + Account() +
                     " AND message_id LIKE '%" + tag + "-%'");
  }
  // The identifiers of up to `n` stored messages of the folder, oldest first, that have their
  // UID there (a moved copy waiting for it is left alone).
  std::vector<std::string> Oldest(int64_t folder, int n) {
    std::vector<std::string> out;
    const std::string where = "folder_id = " + std::to_string(folder) +
                              " AND is_deleted = 0 AND COALESCE(unique_identifier, '') <> ''";
    const int64_t have = P().Count("SELECT COUNT(*) FROM email WHERE " + where);
    for (int i = 0; i < n && i < have; ++i)
      out.push_back(P().Text("SELECT identifier FROM email WHERE " + where + " ORDER BY time_sent, id LIMIT 1 OFFSET " +
                             std::to_string(i)));
    return out;
  }
  kez::testing::HttpAnswer Page(int64_t folder, int64_t page) {
    return P().Call("GET", "/api/folders/" + Identifier(folder) + "/conversations?page=" + std::to_string(page) +
                               "&limit=" + std::to_string(kPage) + "&email_account_id=" + Account());
  }
  void Move(const std::vector<std::string>& ids, int64_t from, int64_t to) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
    auto a = P().Call("PUT", "/api/emails/move?email_account_id=" + Account() + "&id=" + list +
                                 "&source=" + Identifier(from) + "&dest=" + Identifier(to));
    EXPECT_EQ(a.status, 200) << a.body;
  }

  static int64_t account_;
};

int64_t FolderPagingTest::account_ = 0;

TEST_F(FolderPagingTest, TheInboxIsListedToItsOldestMessageWhileMessagesMoveToAndFromASmallFolder) {
  const int64_t inbox = FolderId("INBOX"), work = FolderId("Work");
  ASSERT_GT(inbox, 0);
  ASSERT_GT(work, 0);
  // Page 1 of a folder queues its check, which lists Work whole and the inbox's newest.
  Page(work, 1);
  Page(inbox, 1);
  ASSERT_TRUE(P().WaitUntil([&] { return Stored(work) == kWork && Stored(inbox) >= 4 * kPage; }))
      << Stored(work) << " " << Stored(inbox);
  ASSERT_LT(Listed("in"), kInbox);

  // The user scrolls the inbox as the web application does (the page past what is stored), and
  // between two scrolls moves a few messages to Work and back, reading Work's later pages.
  for (int round = 0; round < kRounds; ++round) {
    Page(inbox, Stored(inbox) / kPage + 1);
    const auto out = Oldest(inbox, kMoved);
    Move(out, inbox, work);
    for (int page = 2; page <= 4; ++page) Page(work, page);
    Page(work, 1);  // its check gives the moved copies their UIDs there, sooner or later
    Move(Oldest(work, kMoved), work, inbox);
    for (int page = 2; page <= 4; ++page) Page(work, page);
  }
  // Scrolling on lists every older message of the inbox: a few pages, each its own step.
  EXPECT_TRUE(P().WaitUntil(
      [&] {
        if (Listed("in") == kInbox) return true;
        Page(inbox, Stored(inbox) / kPage + 1);
        for (int page = 2; page <= 4; ++page) Page(work, page);
        return false;
      },
      2 * kez::testing::kLoadedWait))
      << Listed("in") << " of " << kInbox << " inbox messages listed";

  // Once Work's pass has given every copy its UID, its later pages ask the server for nothing
  // (no "wait_for_more", no background fetch).
  Page(work, 1);
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        return P().Count("SELECT COUNT(*) FROM email WHERE folder_id = " + std::to_string(work) +
                         " AND is_deleted = 0 AND COALESCE(unique_identifier, '') = ''") == 0;
      }));
  for (int page = 2; page <= 4; ++page) {
    auto a = Page(work, page);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["meta"]["wait_for_more"], false) << a.body;
  }
}

}  // namespace
