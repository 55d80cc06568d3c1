// Folder discovery against a small scripted IMAP server whose LIST breaks off or is refused part
// way: a broken connection is asked again on a fresh one, a refusal ends the pass, and neither
// mirrors the partial list (which would delete the folders not yet received).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "integration/sync/imap_account_fixture.h"

namespace kez::sync {
namespace {

using namespace testing;

// Answers every command with OK, opened mailboxes as empty, and LIST with what `list` gives for
// the n-th LIST (from 0): the untagged lines, then the tagged answer or, when that is empty,
// a closed connection.
class ScriptedImap {
 public:
  using ListScript = std::function<std::pair<std::string, std::string>(int n)>;
  explicit ScriptedImap(ListScript list) : list_(std::move(list)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address is loopback with port zero, so the kernel picks a free port and getsockname
    // reads it back. If a call fails, port_ stays 0, which the test checks before it uses the
    // server.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::jthread([this] { Accept(); });
  }
  ~ScriptedImap() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Only the acceptor adds to conns_ and workers_, so once it has ended both lists are final and
    // can be walked.
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Destroying a jthread joins it. The shutdowns above make each blocked recv return, so the
    // joins finish, and the descriptors are closed only when no worker can still use them.
    workers_.clear();
    for (int c : conns_) ::close(c);
  }
  uint16_t port() const { return port_; }
  int lists() const { return lists_.load(); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
  // SIGPIPE.
  static void Say(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  void Serve(int c) {
    Say(c, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      // One recv may bring several commands or only part of one; what follows the last line end
      // stays in buf for the next read.
      for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        const std::string tag = line.substr(0, line.find(' '));
        const std::string rest = line.substr(tag.size() + 1);
        if (rest.starts_with("LIST")) {
          // The count runs over all connections, so a LIST repeated on a fresh connection gets the
          // next number, not 0 again.
          auto [untagged, tagged] = list_(lists_++);
          Say(c, untagged);
          // The socket is shut down but not closed here: its descriptor is still in conns_, and
          // the destructor closes it.
          if (tagged.empty()) {
            ::shutdown(c, SHUT_RDWR);
            return;
          }
          Say(c, tag + " " + tagged + "\r\n");
        } else if (rest.starts_with("SELECT") || rest.starts_with("EXAMINE")) {
          Say(c, "* 0 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK [READ-ONLY] done\r\n");
        } else if (rest.starts_with("UID SEARCH")) {
          Say(c, "* SEARCH\r\n" + tag + " OK done\r\n");
        } else if (rest.starts_with("CAPABILITY")) {
          Say(c, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
        } else if (rest.starts_with("LOGOUT")) {
          Say(c, "* BYE bye\r\n" + tag + " OK done\r\n");
          return;
        } else {
          Say(c, tag + " OK done\r\n");
        }
      }
    }
  }

  // Worker threads call this without a lock, so a script should depend on n alone, as those below
  // do.
  ListScript list_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> lists_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

const std::string kFull =
    "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\n* LIST (\\Sent) \"/\" Sent\r\n"
    "* LIST (\\Junk) \"/\" Junk\r\n* LIST (\\Trash) \"/\" Trash\r\n* LIST (\\All) \"/\" All\r\n"
    "* LIST () \"/\" Work\r\n";
// The first two of the seven folders in kFull; mirroring this list would delete the other five.
const std::string kPartial = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\n";

store::EmailAccount ScriptedAccount(uint16_t port, const std::string& user) {
  store::EmailSettings s = kez::testing::IncomingSettings(user + "@example.org", kUser, port, store::kSecurityNone);
  auto enc = crypto::EncryptEmailPassword(kUser, kPassword);
  EXPECT_TRUE(enc);
  s.IncomingPassword = enc ? *enc : "";
  EXPECT_TRUE(store::AddEmailSettings(s));
  return *store::GetEmailAccountById(s.EmailAccountId);
}

// Each case has its own server and account. The first pass gets LIST 0 whole and stores seven
// folders; the second meets the scripted fault and must leave those rows alone.
TEST_F(ImapAccountTest, PartialListingsAreNeverMirrored) {
  struct Case {
    std::string name;
    ScriptedImap::ListScript script;
    bool succeeds;
    int lists;
  };
  const std::vector<Case> cases = {
      // The first pass stores everything; the second one's connection breaks mid-list once.
      {"broken once, then whole", [](int n) {
         // LIST 0 serves the first pass, LIST 1 breaks and LIST 2 is the retry that succeeds:
         // three in all.
         if (n == 1) return std::pair<std::string, std::string>{kPartial, ""};
         return std::pair<std::string, std::string>{kFull, "OK done"};
       }, true, 3},
      {"broken every time", [](int n) {
         // One LIST for the first pass and four broken ones for the second, which then gives up:
         // five in all.
         if (n >= 1) return std::pair<std::string, std::string>{kPartial, ""};
         return std::pair<std::string, std::string>{kFull, "OK done"};
       }, false, 5},
      {"refused part way", [](int n) {
         // A tagged NO is an answer, so it is not asked again: one LIST for each pass, two in all.
         if (n >= 1) return std::pair<std::string, std::string>{kPartial, "NO busy"};
         return std::pair<std::string, std::string>{kFull, "OK done"};
       }, false, 2},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedImap server(k.script);
    ASSERT_NE(server.port(), 0);
    auto account = ScriptedAccount(server.port(), "scripted" + std::to_string(++n));
    ASSERT_TRUE(SyncFolders(account, Settings(account), false, false, false, false, 0));
    ASSERT_EQ(Rows(account).size(), 7u);
    auto st = SyncFolders(account, Settings(account), false, false, false, false, 0);
    EXPECT_EQ(static_cast<bool>(st), k.succeeds);
    EXPECT_EQ(server.lists(), k.lists);
    EXPECT_EQ(Rows(account).size(), 7u) << "no stored folder is deleted for a partial listing";
    accounts::DeleteAllImapConnectionPools();
  }
  // The fixture's DeleteEmailFolder callback fills deleted_ under mu_; empty here means no case
  // asked for a deletion, not even one that failed.
  std::lock_guard lk(mu_);
  EXPECT_TRUE(deleted_.empty());
}

}  // namespace
}  // namespace kez::sync
