// The attachment rows that storing a whole message writes: two stores of one message at once in
// two folders (each outside a pass's write batch, as a signed message is stored) leave one set
// of rows that name the files written.
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "store/email_attachment.h"
#include "store/message_files.h"
#include "support/mail_store_fixture.h"
#include "support/stored_message.h"
#include "sync/sync_services.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;

// Stores one multipart message into two folders from two threads at the same moment, for forty
// rounds with a new Message-ID each, and checks the attachment rows after both have finished. The
// fixture points the mail directory into the test's own directory. Rows are looked up by account
// and message, not by folder, so both stores have to end up sharing one set.
class AttachmentRowsTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  }
  void TearDown() override {
    // Comes before the reset, since work still running could otherwise go on using the mail
    // directory after its setting is cleared and the store is torn down.
    WaitForBackgroundWork();
    runtime::Set("kez_mail_dir", "");
    MailStoreTest::TearDown();
  }
  // One text part and two attachments: plan.bin with 32 << 10 = 32768 bytes and notes.bin with 5.
  // The same mid gives the same bytes, so both threads store an identical message.
  static std::string Raw(const std::string& mid) {
    return "From: List <list@x.org>\r\nTo: me@x.org\r\nSubject: " + mid + "\r\nMessage-ID: <" + mid +
           ">\r\nDate: Tue, 01 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe plan\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"plan.bin\"\r\n"
           "Content-Disposition: attachment; filename=\"plan.bin\"\r\n\r\n" +
           std::string(32 << 10, 'p') +
           "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"notes.bin\"\r\n"
           "Content-Disposition: attachment; filename=\"notes.bin\"\r\n\r\nnotes\r\n--b1--\r\n";
  }
};

TEST_F(AttachmentRowsTest, TwoStoresOfOneMessageAtOnceLeaveOneSetOfRows) {
  const int64_t account = Account("me@x.org");
  const int64_t inbox = Folder(account, "INBOX", "inbox"), work = Folder(account, "Work");
  uint32_t uid = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string mid = "twin-" + std::to_string(round) + "@x.org";
    SCOPED_TRACE(mid);
    const std::string raw = Raw(mid);
    // New for each round because the count only goes up. Each thread adds itself and spins until
    // it reads 2, so neither store starts before both threads are running.
    std::atomic<int> ready{0};
    auto store_in = [&](int64_t folder, uint32_t n) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      kez::testing::StoreFetched(account, folder, raw, n);
    };
    // The UID grows across rounds and folders: round 0 uses 1 and 2, round 39 uses 79 and 80.
    std::thread first(store_in, inbox, ++uid), second(store_in, work, ++uid);
    first.join();
    second.join();
    auto rows = store::GetEmailAttachmentsOfMessage(account, mid);
    ASSERT_TRUE(rows);
    // A multiset keeps repeats, so a row written twice shows up as a doubled name.
    std::multiset<std::string> names;
    for (const auto& r : *rows) {
      names.insert(r.FileName);
      EXPECT_TRUE(fs::exists(r.AttachmentPath)) << r.AttachmentPath;
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"notes.bin", "plan.bin"}));
    // Counts in the table itself, without the reader or its account filter.
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment WHERE message_id = '" + mid + "'"), 2);
  }
}

}  // namespace
}  // namespace kez::sync
