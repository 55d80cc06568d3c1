// The mailbox operations against a real Dovecot with INBOX, Sent, Drafts, Archive, Junk and
// Trash: what each leaves on the server (seen through a second IMAP client), in the store and on
// the push channel, and that every borrowed connection goes back to its pool exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "accounts/folder_names.h"
#include "db/database.h"
#include "imap/client.h"
#include "integration/accounts/account_store.h"
#include "mailbox/broadcasts.h"
#include "mailbox/operations.h"
#include "mailbox/removal.h"
#include "mime/incoming.h"
#include "outgoing/server_copies.h"
#include "store/conversation_list.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/oauth_access_token.h"
#include "sync/body_store.h"
#include "support/dovecot_server.h"
#include "support/no_uidplus_relay.h"
#include "support/push_recorder.h"
#include "support/scripted_peer.h"
#include "support/loaded_wait.h"
#include "util/encoding.h"

namespace kez::mailbox {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;

constexpr int64_t kUser = 42;
const std::string kLogin = "mbox";
const std::string kPassword = "mbox-Secret-1";
const std::vector<std::string> kSpecial = {"INBOX", "Sent", "Drafts", "Archive", "Junk", "Trash"};

// A message without a Message-ID when `message_id` is one made up for it (as another client's
// draft may be).
std::string Message(const std::string& message_id, const std::string& subject) {
  const std::string id_line = sync::IsMadeUpMessageId(message_id) ? "" : "\r\nMessage-ID: <" + message_id + ">";
  return "From: Sender <sender@example.org>\r\nTo: mbox@example.org\r\nSubject: " + subject + id_line +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n";
}

using DialFn = std::function<Result<std::shared_ptr<imap::Client>>()>;

DialFn DialAndLogin(uint16_t port, const std::string& user, const std::string& password) {
  return [=]() -> Result<std::shared_ptr<imap::Client>> {
    auto c = KEZ_TRY(imap::Client::Dial("127.0.0.1", port, net::DialOptions{}));
    KEZ_CHECK(c->Login(user, password));
    return std::shared_ptr<imap::Client>(std::move(c));
  };
}

// The operations' connections come from a pool of our own, which counts the connections lent
// and those given back.
std::shared_ptr<accounts::ImapPool> CountingPool(Context& ctx, DialFn dial, std::atomic<int>& borrows,
                                                 std::atomic<int>& closes) {
  auto pool = std::make_shared<accounts::ImapPool>();
  pool->MaxActive = 5;
  pool->MaxIdle = 5;
  pool->Dial = std::move(dial);
  pool->TestState = [&closes](imap::Client&) {
    ++closes;
    return Ok();
  };
  ctx.borrow = [pool, &borrows](int64_t, const std::string&) -> Result<accounts::ImapPool::PooledConnection> {
    ++borrows;
    return pool->Get();
  };
  return pool;
}

Result<std::shared_ptr<imap::Client>> Login(uint16_t port) { return DialAndLogin(port, kLogin, kPassword)(); }

struct ServerMessage {
  uint32_t uid = 0;
  std::string message_id;
  bool deleted = false, seen = false, flagged = false;
};

// A second client's view of the server.
class ServerView {
 public:
  explicit ServerView(uint16_t port) : port_(port) {}
  std::vector<ServerMessage> Messages(const std::string& folder) {
    std::vector<ServerMessage> out;
    auto c = Login(port_);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) return out;
    auto sel = (*c)->Select(folder, true);
    EXPECT_TRUE(sel) << folder << ": " << (sel ? "" : sel.error().message);
    if (!sel) return out;
    auto uids = (*c)->UidSearch(imap::SearchCriteria());
    EXPECT_TRUE(uids);
    if (!uids || uids->empty()) return out;
    imap::SeqSet set;
    for (auto u : *uids) set.Add(u);
    const std::string section = "HEADER.FIELDS (MESSAGE-ID)";
    EXPECT_TRUE((*c)->Fetch(set, {"UID", "FLAGS", "BODY.PEEK[" + section + "]"}, true, [&](imap::FetchMessage&& m) {
      ServerMessage s;
      s.uid = m.uid;
      // Read as the folder passes read them.
      const std::vector<std::string> flags = m.flags.value_or(std::vector<std::string>{});
      s.deleted = accounts::GetEmailDeletedStatus(flags) == 1;
      s.seen = accounts::GetEmailReadStatus(flags) == 1;
      s.flagged = accounts::GetEmailFlaggedStatus(flags) == 1;
      if (auto* h = m.Section(section)) {
        auto a = h->find('<'), b = h->find('>');
        if (a != std::string::npos && b != std::string::npos) s.message_id = h->substr(a + 1, b - a - 1);
      }
      out.push_back(s);
      return Ok();
    }));
    (void)(*c)->Logout();
    std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.uid < y.uid; });
    return out;
  }
  // Message-IDs of the folder's messages without \Deleted (live) or with it.
  std::vector<std::string> Ids(const std::string& folder, bool deleted) {
    std::vector<std::string> out;
    for (auto& m : Messages(folder)) {
      if (m.deleted == deleted) out.push_back(m.message_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Mailboxes() {
    std::vector<std::string> out;
    auto c = Login(port_);
    if (!c) return out;
    auto list = (*c)->List();
    if (list) {
      for (auto& m : *list) out.push_back(m.name);
    }
    (void)(*c)->Logout();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  uint16_t port_;
};

class MailboxOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-mbox-ops-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;
    auto s = DovecotServer::Start({kLogin + ":" + kPassword});
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() {
    server_.reset();
    db::Close();
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(server_) << "dovecot did not start";
    for (const char* t : {"email_account", "email_settings", "folder", "email", "kez_email_data",
                          "kez_email_conversations", "kez_email_conversation_folders"}) {
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    }
    store::OauthAccessToken token;
    token.ResourceOwnerId = static_cast<int>(kUser);
    store::SetCurrentOauthAccessToken(token);
    WipeServer(server_->plain_port());

    auto settings = testing::IncomingSettings("mbox@example.org", kUser, server_->plain_port(), "none");
    ASSERT_TRUE(store::AddEmailSettings(settings));
    auto account = store::GetEmailAccountById(settings.EmailAccountId);
    ASSERT_TRUE(account);
    account_ = *account;
    account_.ConversationViewEnabled = false;
    for (const auto& name : kSpecial) folders_[name] = AddFolder(name, FolderType(name), "/");

    ctx_ = std::make_unique<Context>(push_.hub());
    ctx_->reload_delay = 20ms;
    pool_ = CountingPool(*ctx_, DialAndLogin(server_->plain_port(), kLogin, kPassword), borrows_, closes_);
    ctx_->sync_folder = [this](const store::EmailAccount&, const store::EmailSettings&, const store::EmailFolder& f) {
      std::lock_guard lk(mu_);
      reloads_.push_back(f.FullName);
      return Ok();
    };
    // The searches the program binds (the outgoing module's).
    ctx_->find_copies = [](imap::Client& c, const std::string& folder, const mime::RowMessage& row, size_t* carrying) {
      return outgoing::FindServerCopies(c, folder, row, false, nullptr, carrying);
    };
    ctx_->find_one_copy = [](imap::Client& c, const std::string& folder, const mime::RowMessage& row, bool draft) {
      return outgoing::FindTheOneCopy(c, folder, row, draft);
    };
    ctx_->broadcast_single_email = [this](int64_t id) { BroadcastSingleEmail(push_.hub(), id); };
    ctx_->broadcast_single_conversation = [this](int64_t conversation, int64_t folder) {
      BroadcastSingleConversation(push_.hub(), conversation, folder);
    };
  }

  void TearDown() override {
    ctx_.reset();  // ends the delayed tasks
    // Whatever the test did, every borrowed connection went back exactly once.
    EXPECT_EQ(borrows_.load(), closes_.load());
    store::ClearOauthAccessToken();
  }

  static std::string FolderType(const std::string& name) {
    static const std::map<std::string, std::string> types = {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Drafts", "drafts"},
                                                             {"Archive", "archive"}, {"Junk", "junk"}, {"Trash", "trash"}};
    auto it = types.find(name);
    return it == types.end() ? "unknown" : it->second;
  }

  static void WipeServer(uint16_t port) {
    auto c = Login(port);
    ASSERT_TRUE(c) << c.error().message;
    auto list = (*c)->List();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (auto& m : *list) names.push_back(m.name);
    // Deepest first, so a parent is never deleted before its children.
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    for (auto& n : names) {
      if (std::find(kSpecial.begin(), kSpecial.end(), n) == kSpecial.end()) {
        ASSERT_TRUE((*c)->Delete(n)) << n;
        continue;
      }
      ASSERT_TRUE((*c)->Select(n, false));
      auto uids = (*c)->UidSearch(imap::SearchCriteria());
      ASSERT_TRUE(uids);
      if (uids->empty()) continue;
      imap::SeqSet set;
      for (auto u : *uids) set.Add(u);
      ASSERT_TRUE((*c)->UidStore(set, imap::StoreOp::Add, {"\\Deleted"}, true));
      ASSERT_TRUE((*c)->Expunge());
    }
    (void)(*c)->Logout();
  }

  store::EmailFolder AddFolder(const std::string& full_name, const std::string& type, const std::string& delimiter,
                               int64_t parent = 0) {
    store::EmailFolder f;
    f.FullName = full_name;
    auto cut = full_name.find_last_of(delimiter);
    f.Name = cut == std::string::npos ? full_name : full_name.substr(cut + 1);
    f.Identifier = Md5Hex(full_name);
    f.FolderEmailAccountId = static_cast<int>(account_.Id);
    f.KezUserId = static_cast<int>(kUser);
    f.FolderType = type;
    f.Delimeter = delimiter;
    f.ParentId = parent;
    auto id = store::AddEmailFolder(f);
    EXPECT_TRUE(id);
    f.Id = id ? *id : 0;
    return f;
  }

  // A new mailbox on the server (its UIDs start at 1) and its folder row.
  store::EmailFolder MakeBox(const std::string& name, const std::string& type = "unknown") {
    auto c = Login(server_->plain_port());
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE((*c)->Create(name)) << name;
      (void)(*c)->Logout();
    }
    folders_[name] = AddFolder(name, type, "/");
    return folders_[name];
  }

  int64_t Conversation(const std::string& name) {
    store::KezEmailConversation c;
    c.EmailAccountId = account_.Id;
    c.ConversationID = "conv-" + name;
    c.Subject = name;
    auto id = store::AddKezEmailConversation(c);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  // A message on the server in `folder` and its stored copy with the UID the server gave it
  // (`on_server` false: a copy stored before any synchronisation, without a UID).
  store::KezEmail Put(const std::string& folder, const std::string& message_id, int64_t conversation = 0,
                      bool on_server = true) {
    store::KezEmail e;
    if (on_server) {
      auto c = Login(server_->plain_port());
      EXPECT_TRUE(c);
      if (!c) return e;
      // Drafts hold drafts: flagged so, as clients file them.
      const std::vector<std::string> flags = folder == "Drafts" ? std::vector<std::string>{"\\Draft"}
                                                                : std::vector<std::string>{};
      auto appended = (*c)->Append(folder, flags, std::nullopt, Message(message_id, "subject " + message_id));
      EXPECT_TRUE(appended) << (appended ? "" : appended.error().message);
      (void)(*c)->Logout();
      if (appended) e.UniqueIdentifier = std::to_string(appended->uid);
    }
    e.EmailAccountId = account_.Id;
    e.FolderId = folders_.at(folder).Id;
    e.ConversationID = conversation;
    e.MessageId = message_id;
    e.Identifier = "id-" + message_id + "-" + folder;
    e.Subject = "subject " + message_id;
    e.KezUserId = static_cast<int>(kUser);
    e.TimeSent = 1000;
    EXPECT_TRUE(store::AddKezEmail(e));
    if (conversation > 0) {
      store::KezEmailConversationFolder link;
      link.EmailAccountId = account_.Id;
      link.ConversationID = conversation;
      link.FolderId = e.FolderId;
      link.LatestTimeSent = 1000;
      EXPECT_TRUE(store::CreateOrUpdateKezEmailConversationFolder(link));
    }
    if (!store::GetKezEmailDataByMessageId(account_.Id, message_id)) {
      store::KezEmailData d;
      d.EmailAccountId = account_.Id;
      d.MessageId = message_id;
      d.KezUserId = static_cast<int>(kUser);
      // The subject and date of the stored message, as a store of the message keeps them.
      d.Subject = "subject " + message_id;
      d.TimeSent = mime::extractEmailTimeSent("Mon, 14 Dec 2026 10:00:00 +0000", "");
      EXPECT_TRUE(store::AddKezEmailData(d));
    }
    return e;
  }

  // The operations' connections from here on reach the server as it is, or, without `offered`,
  // as a server that does not offer UIDPLUS: one that names no UID for a moved copy.
  void OfferUidplus(bool offered) {
    if (!offered && !relay_) relay_ = std::make_unique<kez::testing::NoUidplusRelay>(server_->plain_port());
    pool_ = CountingPool(*ctx_, DialAndLogin(offered ? server_->plain_port() : relay_->port(), kLogin, kPassword),
                         borrows_, closes_);
  }

  // The folder's numbering as its pass keeps it (the server's UIDVALIDITY now), as a pass that
  // read it would have left it.
  // The server gives the folder the numbering `validity`, its messages kept. That ends the
  // sessions that had the folder selected, some of them idle in the operations' pool: the pool
  // starts afresh, as the program's own finds such a connection closed at its check on borrow.
  void Renumber(const std::string& folder, uint32_t validity) {
    const std::string renumber = "doveadm -c '" + server_->dir() + "/dovecot.conf' mailbox update -u " + kLogin +
                                 " --uid-validity " + std::to_string(validity) + " " + folder;
    ASSERT_EQ(std::system(renumber.c_str()), 0) << renumber;
    pool_ = CountingPool(*ctx_, DialAndLogin(server_->plain_port(), kLogin, kPassword), borrows_, closes_);
  }
  uint32_t KeepNumbering(const std::string& folder) {
    auto c = Login(server_->plain_port());
    EXPECT_TRUE(c);
    if (!c) return 0;
    auto box = (*c)->Select(folder, true);
    EXPECT_TRUE(box);
    (void)(*c)->Logout();
    if (!box) return 0;
    store::FolderSyncState state;
    state.FolderId = folders_.at(folder).Id;
    state.UidValidity = box->uid_validity;
    EXPECT_TRUE(store::SaveFolderSyncState(state));
    return box->uid_validity;
  }

  // The UID of the server's live copy of the message in the folder, as text ("" when none).
  std::string ServerUid(const std::string& folder, const std::string& message_id) {
    for (const auto& m : View().Messages(folder))
      if (m.message_id == message_id && !m.deleted) return std::to_string(m.uid);
    return "";
  }

  // The inbox copy `e` moved to Junk on a server that names no UID for it: its row, waiting
  // there for the server copy's new UID.
  std::optional<store::KezEmail> WaitingInJunk(const store::KezEmail& e) {
    OfferUidplus(false);
    EXPECT_TRUE(MoveEmails(*ctx_, account_, {e.Identifier}, folders_.at("INBOX"), folders_.at("Junk")));
    auto waiting = store::GetKezEmailById(e.Id);
    EXPECT_TRUE(waiting && waiting->UniqueIdentifier.empty()) << "the moved copy does not wait for its UID";
    if (!waiting || !waiting->UniqueIdentifier.empty()) return std::nullopt;
    return std::move(*waiting);
  }

  // Identifiers of the stored copies in a folder.
  std::vector<std::string> Stored(const std::string& folder) {
    std::vector<std::string> out;
    auto rows = store::GetFolderEmails(kUser, folders_.at(folder).Id);
    EXPECT_TRUE(rows);
    if (rows) {
      for (auto& r : *rows) out.push_back(r.MessageId);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Exists(const std::string& identifier) { return store::GetKezEmailByIdentifier(identifier).has_value(); }

  std::vector<std::string> WaitForReloads(size_t n) {
    (void)kez::testing::WaitForSignal([&] {
      std::lock_guard lk(mu_);
      return reloads_.size() >= n;
    });
    std::lock_guard lk(mu_);
    return reloads_;
  }

  ServerView View() { return ServerView(server_->plain_port()); }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<DovecotServer> server_;
  kez::testing::PushRecorder push_;
  store::EmailAccount account_;
  std::map<std::string, store::EmailFolder> folders_;
  std::unique_ptr<Context> ctx_;
  std::shared_ptr<accounts::ImapPool> pool_;
  std::unique_ptr<kez::testing::NoUidplusRelay> relay_;
  std::atomic<int> borrows_{0}, closes_{0};
  std::mutex mu_;
  std::vector<std::string> reloads_;
};

using Strings = std::vector<std::string>;

TEST_F(MailboxOperationsTest, ArchiveCopiesToArchiveFlagsSourceAndDropsLocalRows) {
  auto a = Put("INBOX", "a@x");
  auto b = Put("INBOX", "b@x");
  auto kept = Put("INBOX", "kept@x");
  ASSERT_TRUE(ArchiveEmails(*ctx_, account_, {a.Identifier, b.Identifier, "unknown"}));
  EXPECT_EQ(View().Ids("Archive", false), (Strings{"a@x", "b@x"}));
  EXPECT_EQ(View().Ids("INBOX", true), (Strings{"a@x", "b@x"}));
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"kept@x"}));
  EXPECT_EQ(Stored("INBOX"), (Strings{"kept@x"}));
  EXPECT_TRUE(store::GetKezEmailDataByMessageId(account_.Id, "a@x")) << "shared content stays with the archive copy";
  EXPECT_EQ(WaitForReloads(1), (Strings{"INBOX"}));
}

TEST_F(MailboxOperationsTest, ArchivingAConversationSkipsTheCopyAlreadyInTheArchive) {
  const int64_t conv = Conversation("c");
  auto in_inbox = Put("INBOX", "one@x", conv);
  auto in_sent = Put("Sent", "two@x", conv);
  auto archived = Put("Archive", "three@x", conv);
  ASSERT_TRUE(ArchiveConversations(*ctx_, account_, {"conv-c"}));
  // One copy of each message in the archive: the one already there was not copied onto itself.
  EXPECT_EQ(View().Ids("Archive", false), (Strings{"one@x", "three@x", "two@x"}));
  EXPECT_EQ(View().Ids("Archive", true), Strings{});
  EXPECT_EQ(View().Ids("INBOX", true), (Strings{"one@x"}));
  EXPECT_EQ(View().Ids("Sent", true), (Strings{"two@x"}));
  EXPECT_FALSE(Exists(in_inbox.Identifier));
  EXPECT_FALSE(Exists(in_sent.Identifier));
  EXPECT_TRUE(Exists(archived.Identifier));
  EXPECT_EQ(WaitForReloads(1).size(), 1u) << "only one folder is reloaded";
}

TEST_F(MailboxOperationsTest, ArchiveWithoutArchiveFolderChangesNothing) {
  ASSERT_TRUE(db::Exec("DELETE FROM folder WHERE full_name = 'Archive'"));
  auto a = Put("INBOX", "a@x");
  auto st = ArchiveEmails(*ctx_, account_, {a.Identifier});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kArchiveFolderNotFound);
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"a@x"}));
  EXPECT_TRUE(Exists(a.Identifier));
}

// Moves of messages for the three actions of the web application: a chosen folder, spam and
// not spam, and of a whole conversation. The row takes the UID the server names for the copy in
// the target (COPYUID) where the target is numbered as its pass last read it; otherwise it waits
// for the target's pass.
TEST_F(MailboxOperationsTest, MovingMessagesMovesThemOnTheServerAndMovesTheRows) {
  struct Case {
    std::string from, to;
    bool one_stays;        // another message of the conversation stays in the source
    bool uidplus;          // the server names the copy's UID
    bool target_read;      // the target's numbering was kept by a pass
    bool by_conversation;  // the conversation is moved, not its messages
  } cases[] = {{"INBOX", "Sent", false, true, true, false},
               {"INBOX", "Junk", true, true, false, false},
               {"Junk", "INBOX", false, false, true, false},
               {"INBOX", "Archive", false, true, true, true}};
  int n = 0;
  size_t removals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + (c.by_conversation ? " by conversation" : ""));
    OfferUidplus(c.uidplus);
    if (c.target_read) KeepNumbering(c.to);
    const std::string mid = "move" + std::to_string(++n) + "@x";
    const int64_t conversation = Conversation("moved" + std::to_string(n));
    auto e = Put(c.from, mid, conversation);
    auto local = Put(c.from, "local" + std::to_string(n) + "@x", conversation, false);
    if (c.one_stays) Put(c.from, "stays" + std::to_string(n) + "@x", conversation);
    if (c.by_conversation) {
      ASSERT_TRUE(MoveConversations(*ctx_, account_, {"conv-moved" + std::to_string(n)}, folders_.at(c.from),
                                    folders_.at(c.to)));
    } else {
      ASSERT_TRUE(MoveEmails(*ctx_, account_, {e.Identifier, e.Identifier, local.Identifier}, folders_.at(c.from),
                             folders_.at(c.to)));
      // The messages' lines leave the source; a conversation's line is announced whole.
      removals += 2;
    }
    auto on_target = View().Ids(c.to, false);
    EXPECT_NE(std::find(on_target.begin(), on_target.end(), mid), on_target.end());
    // The server offers MOVE: the source keeps no copy, not even one flagged \Deleted.
    for (bool deleted : {false, true}) {
      auto left = View().Ids(c.from, deleted);
      EXPECT_EQ(std::find(left.begin(), left.end(), mid), left.end()) << deleted;
    }
    // Both rows now lie in the target under new identifiers; the moved one under the UID the
    // server named, or waiting for one.
    auto moved = store::GetKezEmailById(e.Id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->FolderId, folders_.at(c.to).Id);
    EXPECT_NE(moved->Identifier, e.Identifier);
    const std::string named = c.uidplus && c.target_read ? ServerUid(c.to, mid) : "";
    if (c.uidplus && c.target_read) ASSERT_NE(named, "");
    EXPECT_EQ(moved->UniqueIdentifier, named);
    EXPECT_EQ(store::GetKezEmailWaitingRoad(e.Id).value_or(std::nullopt),
              named.empty() ? std::optional(store::WaitingRoad::Moved) : std::nullopt);
    EXPECT_EQ(store::GetKezEmailById(local.Id)->FolderId, folders_.at(c.to).Id);
    // The conversation is listed in the target, and in the source only while a message of it stays there.
    auto listed_in = [&](const std::string& folder) {
      auto n = db::QueryTotal("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE conversation_id = ? "
                              "AND folder_id = ?",
                              {db::V(conversation), db::V(folders_.at(folder).Id)});
      EXPECT_TRUE(n);
      return n ? *n : -1;
    };
    EXPECT_EQ(listed_in(c.to), 1);
    EXPECT_EQ(listed_in(c.from), c.one_stays ? 1 : 0);
  }
  // The pushes name each old identifier once, then the row as it is now stored.
  std::vector<std::string> removed;
  int emails = 0;
  for (auto& [type, data] : push_.Delivered()) {
    if (type == "EMAIL_REMOVE") {
      removed.push_back(data.get<std::string>());
      EXPECT_FALSE(Exists(removed.back())) << removed.back();
    }
    if (type == "EMAIL") {
      ++emails;
      auto row = store::GetKezEmailByIdentifier(data.value("identifier", ""));
      ASSERT_TRUE(row) << data.dump();
      EXPECT_EQ(data["folder"]["id"].get<int64_t>(), row->FolderId);
    }
  }
  EXPECT_EQ(removed.size(), removals);
  EXPECT_EQ(emails, static_cast<int>(2 * std::size(cases)));
}

// A message moved to Junk, then moved on to the inbox from its row there: the second move moves
// the message on the server, from where the server holds it, or is refused; never does it answer
// success while the server keeps the message in Junk. A row waiting for its UID (the server named
// none) is found by its Message-ID compared whole: a newer message whose Message-ID contains it is
// not taken for it. A row whose message carries no Message-ID of its own cannot be found so: it
// moves on once it has its UID, and is refused while it waits.
TEST_F(MailboxOperationsTest, AMovedMessageMovesOnFromWhereTheServerHoldsIt) {
  struct Case {
    std::string message_id;  // made up: the message carries none
    bool uidplus;            // the server names the copy's UID in Junk
    std::string newer;       // a message put in Junk after the first move
    bool moves_on;
  } cases[] = {{"nomid1@kestrune.invalid", true, "", true},
               {"again@x", false, "", true},
               {"sub@x", false, "xsub@x", true},
               {"nomid2@kestrune.invalid", false, "", false}};
  KeepNumbering("Junk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    OfferUidplus(c.uidplus);
    const std::string on_server = sync::IsMadeUpMessageId(c.message_id) ? "" : c.message_id;
    auto count = [&](const std::string& folder, bool deleted) {
      auto ids = View().Ids(folder, deleted);
      return std::count(ids.begin(), ids.end(), on_server);
    };
    const auto inbox_before = count("INBOX", false), junk_before = count("Junk", false);
    auto e = Put("INBOX", c.message_id);
    ASSERT_TRUE(MoveEmails(*ctx_, account_, {e.Identifier}, folders_.at("INBOX"), folders_.at("Junk")));
    auto row = store::GetKezEmailById(e.Id);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->UniqueIdentifier.empty(), !c.uidplus);
    if (!c.newer.empty()) Put("Junk", c.newer);

    auto st = MoveEmails(*ctx_, account_, {row->Identifier}, folders_.at("Junk"), folders_.at("INBOX"));
    EXPECT_EQ(static_cast<bool>(st), c.moves_on) << (st ? "" : st.error().message);
    EXPECT_EQ(count("INBOX", false) - inbox_before, c.moves_on ? 1 : 0);
    EXPECT_EQ(count("Junk", false) - junk_before, c.moves_on ? 0 : 1);
    EXPECT_EQ(count("Junk", true), 0);
    EXPECT_EQ(store::GetKezEmailById(e.Id)->FolderId, folders_.at(c.moves_on ? "INBOX" : "Junk").Id);
    if (!c.newer.empty()) {
      auto junk = View().Ids("Junk", false);
      EXPECT_EQ(std::count(junk.begin(), junk.end(), c.newer), 1) << "the newer message was moved instead";
    }
  }
}

// The same after the server renumbered the folder the copy waits in (UIDVALIDITY changed, the
// messages kept): the copy is found there by its Message-ID, so the renumbering is no reason to
// leave the server out. Before, the move took the refused select for "not on the server", moved
// the row in the store alone and answered success; the server kept the message in Junk, where
// the next passes put the row back.
TEST_F(MailboxOperationsTest, AWaitingCopyMovesOutOfAFolderTheServerRenumbered) {
  auto e = Put("INBOX", "renumbered@x");
  auto waiting = WaitingInJunk(e);
  ASSERT_TRUE(waiting);
  // Junk's numbering as its last pass kept it, then renumbered on the server.
  const uint32_t kept = KeepNumbering("Junk");
  ASSERT_NO_FATAL_FAILURE(Renumber("Junk", kept + 1000));
  auto again = Login(server_->plain_port());
  ASSERT_TRUE(again);
  auto renumbered = (*again)->Select("Junk", true);
  ASSERT_TRUE(renumbered);
  (void)(*again)->Logout();
  ASSERT_NE(renumbered->uid_validity, kept);

  ASSERT_TRUE(MoveEmails(*ctx_, account_, {waiting->Identifier}, folders_.at("Junk"), folders_.at("INBOX")));
  auto count = [](const std::vector<std::string>& ids) { return std::count(ids.begin(), ids.end(), "renumbered@x"); };
  EXPECT_EQ(count(View().Ids("INBOX", false)), 1);
  EXPECT_EQ(count(View().Ids("Junk", false)), 0);
  EXPECT_EQ(store::GetKezEmailById(e.Id)->FolderId, folders_.at("INBOX").Id);
}

// Requests that move the same messages at once, to one folder or to two: each message is moved
// once on the server and lies, in the store, where the server holds it.
TEST_F(MailboxOperationsTest, MovesOfOneMessageAtOnceMoveItOnce) {
  for (const std::string second : {"Junk", "Archive"}) {
    SCOPED_TRACE(second);
    std::vector<store::KezEmail> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      rows.push_back(Put("INBOX", "same" + std::to_string(i) + "-" + second + "@x"));
      ids.push_back(rows.back().Identifier);
    }
    std::vector<std::thread> requests;
    for (const std::string& target : {std::string("Junk"), second, std::string("Junk")}) {
      requests.emplace_back([&, target] {
        EXPECT_TRUE(MoveEmails(*ctx_, account_, ids, folders_.at("INBOX"), folders_.at(target)));
      });
    }
    for (auto& t : requests) t.join();
    for (const auto& r : rows) {
      auto moved = store::GetKezEmailById(r.Id);
      ASSERT_TRUE(moved);
      std::vector<std::string> live;
      for (const auto& box : kSpecial) {
        for (const auto& id : View().Ids(box, false)) {
          if (id == r.MessageId) live.push_back(box);
        }
      }
      ASSERT_EQ(live.size(), 1u) << r.MessageId;
      EXPECT_EQ(moved->FolderId, folders_.at(live.front()).Id) << r.MessageId;
    }
  }
}

// Two rows can name one server message: a moved copy still waiting for its UID, and the row its
// new folder's pass stored for that UID before the move's row was there to match (until the
// reconciliation drops one). Moves naming one row each, at once, move the message once: a
// server's MOVE is a copy and an expunge, and two at once on two connections leave two copies.
TEST_F(MailboxOperationsTest, MovesOfTwoRowsOfOneMessageAtOnceMoveItOnce) {
  std::vector<std::pair<store::KezEmail, store::KezEmail>> twins;
  for (int i = 0; i < 8; ++i) {
    const std::string mid = "twin" + std::to_string(i) + "@x";
    auto moved = Put("INBOX", mid);
    ASSERT_TRUE(MoveEmails(*ctx_, account_, {moved.Identifier}, folders_.at("INBOX"), folders_.at("Junk")));
    auto waiting = store::GetKezEmailById(moved.Id);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->UniqueIdentifier, "");
    store::KezEmail stored = *waiting;
    stored.Id = 0;
    stored.Identifier = "id-" + mid + "-pass";
    for (const auto& m : View().Messages("Junk"))
      if (m.message_id == mid) stored.UniqueIdentifier = std::to_string(m.uid);
    ASSERT_NE(stored.UniqueIdentifier, "");
    ASSERT_TRUE(store::AddKezEmail(stored));
    twins.emplace_back(*waiting, stored);
  }
  for (const auto& [waiting, stored] : twins) {
    std::vector<std::thread> requests;
    for (const auto* row : {&waiting, &stored}) {
      requests.emplace_back([&, id = row->Identifier] {
        EXPECT_TRUE(MoveEmails(*ctx_, account_, {id}, folders_.at("Junk"), folders_.at("INBOX")));
      });
    }
    for (auto& t : requests) t.join();
  }
  for (const auto& [waiting, stored] : twins) {
    int live = 0;
    for (const auto& box : kSpecial) {
      for (const auto& id : View().Ids(box, false)) live += id == waiting.MessageId ? 1 : 0;
    }
    EXPECT_EQ(live, 1) << waiting.MessageId;
  }
  EXPECT_EQ(View().Ids("Junk", false), (Strings{}));
}

TEST_F(MailboxOperationsTest, MovingConversationsAppliesEachFoldersOwnUids) {
  const int64_t conv = Conversation("c");
  // Equal UIDs in two folders: each folder must change only its own message.
  MakeBox("Left");
  MakeBox("Right");
  auto left = Put("Left", "in@x", conv);
  auto right = Put("Right", "out@x", conv);
  Put("Left", "other-in@x");
  Put("Right", "other-out@x");
  ASSERT_EQ(left.UniqueIdentifier, right.UniqueIdentifier);
  ASSERT_TRUE(MoveConversations(*ctx_, account_, {"conv-c"}, folders_.at("Left"), folders_.at("Junk")));
  EXPECT_EQ(View().Ids("Junk", false), (Strings{"in@x", "out@x"}));
  EXPECT_EQ(View().Ids("Left", true), (Strings{}));
  EXPECT_EQ(View().Ids("Right", true), (Strings{}));
  EXPECT_EQ(View().Ids("Left", false), (Strings{"other-in@x"}));
  EXPECT_EQ(View().Ids("Right", false), (Strings{"other-out@x"}));
  // The rows follow the server at once; no pass has read Junk's numbering, so each waits there for
  // the UID its pass finds, as a move's copy.
  for (const auto* row : {&left, &right}) {
    auto moved = store::GetKezEmailById(row->Id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->FolderId, folders_.at("Junk").Id);
    EXPECT_EQ(moved->UniqueIdentifier, "");
    EXPECT_EQ(store::GetKezEmailWaitingRoad(row->Id).value_or(std::nullopt), store::WaitingRoad::Moved);
  }
  EXPECT_EQ(WaitForReloads(1), (Strings{"Left"}));
}

TEST_F(MailboxOperationsTest, UnknownConversationChangesNothingAnywhere) {
  const int64_t conv = Conversation("c");
  auto e = Put("INBOX", "a@x", conv);
  auto local = Put("INBOX", "local@x", conv, false);
  using Op = std::function<Status()>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"move", [&] { return MoveConversations(*ctx_, account_, {"conv-c", "nope"}, folders_.at("INBOX"), folders_.at("Sent")); }},
      {"archive", [&] { return ArchiveConversations(*ctx_, account_, {"conv-c", "nope"}); }},
      {"remove", [&] { return RemoveConversations(*ctx_, account_, folders_.at("INBOX").Identifier, {"conv-c", "nope"}); }},
  };
  for (auto& [name, op] : ops) {
    auto st = op();
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message, kConversationDoesNotExist) << name;
  }
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"a@x"}));
  EXPECT_EQ(store::GetKezEmailById(local.Id)->FolderId, folders_.at("INBOX").Id);
  EXPECT_TRUE(Exists(e.Identifier));
}

// Read and flag marks: only the exact "read" and "add" set; the server changes only the copy in
// the row's own folder, the store every copy of the message.
TEST_F(MailboxOperationsTest, MarksFollowTheModeOnServerAndOnEveryCopy) {
  using Mark = Status (*)(Context&, const store::EmailAccount&, const std::vector<std::string>&, const std::string&);
  struct Case {
    const char* name;
    Mark op;
    std::string mode;
    bool expect_set;
    bool flag;  // \Flagged rather than \Seen
  } cases[] = {
      {"read", ReadUnreadEmails, "read", true, false},
      {"Read", ReadUnreadEmails, "Read", false, false},
      {"encrypted read", ReadUnreadEncryptedEmails, "read", true, false},
      {"add", FlagUnflagEmails, "add", true, true},
      {"ADD", FlagUnflagEmails, "ADD", false, true},
      {"encrypted add", FlagUnflagEncryptedEmails, "add", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n);
    const std::string mid = "mark" + k + "@x";
    MakeBox("Own" + k);
    MakeBox("Copy" + k);
    MakeBox("Neighbour" + k);
    auto inbox = Put("Own" + k, mid);
    auto archive = Put("Copy" + k, mid);  // another copy of the same message
    auto sent = Put("Neighbour" + k, "neighbour" + k + "@x");  // the same UID in another folder
    ASSERT_EQ(inbox.UniqueIdentifier, sent.UniqueIdentifier);
    // Start from the opposite state, on the server and in the store.
    {
      auto cl = Login(server_->plain_port());
      ASSERT_TRUE(cl);
      for (const std::string& f : {"Own" + k, "Copy" + k, "Neighbour" + k}) {
        ASSERT_TRUE((*cl)->Select(f, false));
        ASSERT_TRUE((*cl)->UidStore(imap::SeqSet{1}, c.expect_set ? imap::StoreOp::Remove : imap::StoreOp::Add,
                                    {c.flag ? "\\Flagged" : "\\Seen"}, true));
      }
      (void)(*cl)->Logout();
      ASSERT_TRUE(db::Exec(std::string("UPDATE email SET ") + (c.flag ? "is_flagged" : "is_read") + " = " +
                           (c.expect_set ? "0" : "1")));
    }
    ASSERT_TRUE(c.op(*ctx_, account_, {inbox.Identifier}, c.mode));
    auto state = [&](const std::string& folder) {
      auto msgs = View().Messages(folder);
      EXPECT_EQ(msgs.size(), 1u);
      return msgs.empty() ? false : (c.flag ? msgs[0].flagged : msgs[0].seen);
    };
    EXPECT_EQ(state("Own" + k), c.expect_set);
    EXPECT_EQ(state("Copy" + k), !c.expect_set) << "another folder's copy is not addressed on the server";
    EXPECT_EQ(state("Neighbour" + k), !c.expect_set) << "the same UID in another folder is not touched";
    for (auto* row : {&inbox, &archive}) {
      auto stored = store::GetKezEmailById(row->Id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(c.flag ? stored->IsFlagged : stored->IsRead, c.expect_set ? 1 : 0);
    }
    EXPECT_EQ((c.flag ? store::GetKezEmailById(sent.Id)->IsFlagged : store::GetKezEmailById(sent.Id)->IsRead),
              c.expect_set ? 0 : 1);
  }
}

TEST_F(MailboxOperationsTest, ConversationMarksReachEveryFolderOfTheConversation) {
  const int64_t conv = Conversation("c");
  auto inbox = Put("INBOX", "in@x", conv);
  auto sent = Put("Sent", "out@x", conv);
  auto local = Put("Drafts", "draft@x", conv, false);
  ASSERT_TRUE(ReadUnreadConversations(*ctx_, account_, {"conv-c"}, "read"));
  ASSERT_TRUE(FlagUnflagConversations(*ctx_, account_, {"conv-c"}, "add"));
  for (const char* f : {"INBOX", "Sent"}) {
    auto msgs = View().Messages(f);
    ASSERT_EQ(msgs.size(), 1u) << f;
    EXPECT_TRUE(msgs[0].seen) << f;
    EXPECT_TRUE(msgs[0].flagged) << f;
  }
  for (auto* row : {&inbox, &sent, &local}) {
    auto stored = store::GetKezEmailById(row->Id);
    EXPECT_EQ(stored->IsRead, 1) << row->MessageId;
    EXPECT_EQ(stored->IsFlagged, 1) << row->MessageId;
  }
}

// Removing: a normal folder's messages go to the trash; the trash, drafts and junk folders
// delete for good.
TEST_F(MailboxOperationsTest, RemovingMovesToTrashOrDeletesForGood) {
  struct Case {
    std::string folder;
    bool to_trash;
  } cases[] = {{"INBOX", true}, {"Sent", true}, {"Trash", false}, {"Drafts", false}, {"Junk", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string mid = "rm" + std::to_string(++n) + "@x";
    auto e = Put(c.folder, mid);
    auto result = RemoveEmails(*ctx_, account_, {e.Identifier});
    ASSERT_TRUE(result) << result.error().message;
    auto on_server = View().Messages(c.folder);
    auto it = std::find_if(on_server.begin(), on_server.end(), [&](auto& m) { return m.message_id == mid; });
    auto trash = View().Ids("Trash", false);
    const bool in_trash = std::find(trash.begin(), trash.end(), mid) != trash.end();
    if (c.to_trash) {
      ASSERT_NE(it, on_server.end());
      EXPECT_TRUE(it->deleted);
      EXPECT_TRUE(in_trash);
      ASSERT_EQ(result->size(), 1u);
      auto moved = store::GetKezEmailByIdentifier(result->front());
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->FolderId, folders_.at("Trash").Id);
    } else {
      EXPECT_EQ(it, on_server.end()) << "expunged";
      EXPECT_TRUE(result->empty());
      EXPECT_FALSE(in_trash && c.folder != "Trash");
    }
    EXPECT_FALSE(Exists(e.Identifier));
  }
  // Every removed identifier was announced and is gone from the store.
  for (auto& [type, data] : push_.Delivered()) {
    if (type == "EMAIL_REMOVE") {
      EXPECT_FALSE(Exists(data.get<std::string>()));
    }
  }
  EXPECT_FALSE(WaitForReloads(1).empty());
}

TEST_F(MailboxOperationsTest, RemovingRefusesACopyWithoutUidAndLowersTheCount) {
  auto e = Put("INBOX", "a@x");
  auto local = Put("INBOX", "local@x", 0, false);
  auto refused = RemoveEmails(*ctx_, account_, {e.Identifier, local.Identifier});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kEmailUidNotSynced);
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"a@x"}));
  EXPECT_TRUE(Exists(e.Identifier));

  auto b = Put("INBOX", "b@x");
  auto c = Put("INBOX", "c@x");
  ASSERT_TRUE(db::Exec("UPDATE folder SET mail_count = 2, unseen = 7 WHERE full_name = 'INBOX'"));
  ASSERT_TRUE(RemoveEmails(*ctx_, account_, {e.Identifier, b.Identifier, c.Identifier}));
  auto inbox = store::GetEmailFolderById(folders_.at("INBOX").Id);
  EXPECT_EQ(inbox->MailCount, 0u);
  EXPECT_EQ(inbox->Unseen, 7u) << "only the count column is written";
}

TEST_F(MailboxOperationsTest, RemovingAConversationFromTheTrashLeavesOtherFolders) {
  const int64_t conv = Conversation("c");
  auto in_trash = Put("Trash", "t@x", conv);
  auto in_inbox = Put("INBOX", "i@x", conv);
  ASSERT_TRUE(RemoveConversations(*ctx_, account_, folders_.at("Trash").Identifier, {"conv-c"}));
  EXPECT_EQ(View().Ids("Trash", false), Strings{});
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"i@x"}));
  EXPECT_FALSE(Exists(in_trash.Identifier));
  EXPECT_TRUE(Exists(in_inbox.Identifier));
  // The first removal's reload has run before the second asks for one (a reload still waiting
  // would take the second's in).
  EXPECT_EQ(WaitForReloads(1), (Strings{"Trash"}));

  ASSERT_TRUE(RemoveConversations(*ctx_, account_, folders_.at("INBOX").Identifier, {"conv-c"}));
  EXPECT_EQ(View().Ids("Trash", false), (Strings{"i@x"}));
  EXPECT_EQ(View().Ids("INBOX", true), (Strings{"i@x"}));
  EXPECT_EQ(store::GetKezEmailById(in_inbox.Id)->FolderId, folders_.at("Trash").Id);
  EXPECT_EQ(WaitForReloads(2), (Strings{"Trash", "Trash"}));
}

TEST_F(MailboxOperationsTest, RemovingEncryptedMessagesHandlesEachFolderByItsType) {
  auto inbox = Put("INBOX", "enc-in@x");
  auto junk = Put("Junk", "enc-junk@x");
  ASSERT_TRUE(RemoveEncryptedEmails(*ctx_, account_, {inbox.Identifier, junk.Identifier}));
  EXPECT_EQ(View().Ids("Trash", false), (Strings{"enc-in@x"}));
  EXPECT_EQ(View().Ids("INBOX", true), (Strings{"enc-in@x"}));
  EXPECT_TRUE(View().Messages("Junk").empty()) << "deleted for good";
  // Every copy leaves the store; the one in the trash arrives with its next synchronisation.
  EXPECT_FALSE(Exists(inbox.Identifier));
  EXPECT_FALSE(Exists(junk.Identifier));
  EXPECT_TRUE(Stored("Trash").empty());
  std::vector<std::string> removed;
  for (auto& [type, data] : push_.Delivered()) {
    if (type == "EMAIL_REMOVE") removed.push_back(data.get<std::string>());
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (Strings{inbox.Identifier, junk.Identifier}));
  EXPECT_EQ(WaitForReloads(1), (Strings{"Junk"})) << "the folder handled last";
}

TEST_F(MailboxOperationsTest, GoogleAccountsArchiveOnlyFromTheInbox) {
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET email_provider = 'googlemail.com'"));
  auto sent = Put("Sent", "s@x");
  auto st = ArchiveEmails(*ctx_, account_, {sent.Identifier});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNotValidSourceFolder);
  EXPECT_EQ(View().Ids("Sent", false), (Strings{"s@x"}));
  EXPECT_TRUE(View().Messages("Archive").empty());
  auto inbox = Put("INBOX", "i@x");
  ASSERT_TRUE(ArchiveEmails(*ctx_, account_, {inbox.Identifier}));
  EXPECT_EQ(View().Ids("Archive", false), (Strings{"i@x"}));
}

TEST_F(MailboxOperationsTest, ShowingAConversationMarksItsNewestMessageRead) {
  const int64_t conv = Conversation("c");
  auto newest = Put("INBOX", "new@x", conv);
  ASSERT_TRUE(db::Exec("UPDATE email SET is_read = 0"));
  MarkConversationLatestEmailRead(*ctx_, "FormatKezEmailConversationDetail", account_.Id, conv, newest.Identifier);
  // The push follows the local mark.
  EXPECT_TRUE(kez::testing::WaitForSignal([&] {
    bool updated = false;
    for (auto& [type, data] : push_.Delivered()) {
      if (type == "CONVERSATION_UPDATE") updated = data.dump().find("conv-c") != std::string::npos;
    }
    return updated;
  }));
  auto msgs = View().Messages("INBOX");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].seen);
  EXPECT_EQ(store::GetKezEmailById(newest.Id)->IsRead, 1);
}

// The newest message's read mark runs in its own account's lane: an account whose server hangs
// holds back its own marks, not those of the user's other accounts.
TEST_F(MailboxOperationsTest, AnAccountWhoseServerHangsHoldsBackOnlyItsOwnReadMarks) {
  auto slow_settings = testing::IncomingSettings("slow@example.org", kUser, server_->plain_port(), "none");
  ASSERT_TRUE(store::AddEmailSettings(slow_settings));
  const int64_t slow = slow_settings.EmailAccountId;
  ASSERT_NE(slow, account_.Id);
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, release = false;
  auto borrow = ctx_->borrow;
  ctx_->borrow = [&, borrow](int64_t account, const std::string& tag) -> Result<accounts::ImapPool::PooledConnection> {
    if (account != slow) return borrow(account, tag);
    std::unique_lock lk(mu);
    hanging = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Fail(ErrorKind::Generic, "the server did not answer");
  };
  // However the test ends, the hanging mark ends before what it uses goes.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } let_go{[&] {
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    ctx_.reset();
  }};
  MarkConversationLatestEmailRead(*ctx_, "FormatKezEmailConversationDetail", slow, 0, "slow-newest");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return hanging; }));
  }
  const int64_t conv = Conversation("c");
  auto newest = Put("INBOX", "new@x", conv);
  ASSERT_TRUE(db::Exec("UPDATE email SET is_read = 0"));
  MarkConversationLatestEmailRead(*ctx_, "FormatKezEmailConversationDetail", account_.Id, conv, newest.Identifier);
  // Generous: the machine may be busy; a mark held behind the hanging server never comes.
  const bool marked =
      kez::testing::WaitForSignal([&] { return store::GetKezEmailById(newest.Id)->IsRead == 1; });
  EXPECT_TRUE(marked) << "one account's hanging server held back another account's read mark";
}

// The stop of the mailbox operations (at quit, before the push hub goes) waits for a read mark
// held by a hanging server, and starts none after it: nothing pushes once the hub is gone.
TEST_F(MailboxOperationsTest, TheStopJoinsAReadMarkHeldByAHangingServer) {
  const int64_t conv = Conversation("c");
  auto newest = Put("INBOX", "held@x", conv);
  ASSERT_TRUE(db::Exec("UPDATE email SET is_read = 0"));
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, release = false, mark_returned = false;
  auto borrow = ctx_->borrow;
  ctx_->borrow = [&, borrow](int64_t account, const std::string& tag) -> Result<accounts::ImapPool::PooledConnection> {
    {
      std::unique_lock lk(mu);
      hanging = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    auto conn = borrow(account, tag);
    std::lock_guard lk(mu);
    mark_returned = true;
    return conn;
  };
  MarkConversationLatestEmailRead(*ctx_, "FormatKezEmailConversationDetail", account_.Id, conv, newest.Identifier);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return hanging; }));
  }
  std::atomic<bool> stopped{false};
  bool returned_when_stopped = false;
  std::thread quit([&] {
    ctx_->read_marks.Stop();
    std::lock_guard lk(mu);
    returned_when_stopped = mark_returned;
    stopped = true;
  });
  // The stop waits for the mark whatever this pause; then the server answers.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "the stop did not wait for the read mark under way";
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  quit.join();
  EXPECT_TRUE(returned_when_stopped) << "the stop returned while a read mark was still running";
  EXPECT_EQ(store::GetKezEmailById(newest.Id)->IsRead, 1) << "the mark under way finished";
  // After the stop no mark starts (the hub may be gone by then).
  ASSERT_TRUE(db::Exec("UPDATE email SET is_read = 0"));
  MarkConversationLatestEmailRead(*ctx_, "FormatKezEmailConversationDetail", account_.Id, conv, newest.Identifier);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store::GetKezEmailById(newest.Id)->IsRead, 0) << "a read mark ran after the stop";
  EXPECT_EQ(ctx_->read_marks.Lanes(), 0u);
}

TEST_F(MailboxOperationsTest, RemoveEmailDropsOneStoredCopy) {
  auto draft = Put("Drafts", "draft@x");
  auto sent = Put("Sent", "sent@x");
  auto local = Put("Drafts", "local@x", 0, false);
  ASSERT_TRUE(RemoveEmail(*ctx_, account_, draft));
  ASSERT_TRUE(RemoveEmail(*ctx_, account_, sent));
  EXPECT_EQ(View().Ids("Drafts", false), Strings{});
  EXPECT_EQ(View().Ids("Drafts", true), Strings{}) << "expunged";
  EXPECT_EQ(View().Ids("Sent", true), (Strings{"sent@x"}));
  EXPECT_EQ(View().Ids("Trash", false), (Strings{"sent@x"}));
  EXPECT_EQ(Stored("Drafts"), (Strings{"local@x"}));
  EXPECT_EQ(Stored("Sent"), Strings{});

  // A local copy needs no server and no authenticated settings.
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 0"));
  const int before = borrows_.load();
  ASSERT_TRUE(RemoveEmail(*ctx_, account_, local));
  EXPECT_FALSE(Exists(local.Identifier));
  EXPECT_EQ(borrows_.load(), before);
  auto events = push_.Delivered();
  EXPECT_NE(std::find(events.begin(), events.end(), std::pair<std::string, nlohmann::json>("EMAIL_REMOVE", local.Identifier)),
            events.end());
}

// A UID acts only on the message it was read for: under another UIDVALIDITY than the folder's
// last pass kept (the server renumbered the folder) nothing is changed by it. Asked on screen, the
// removal is refused; tried again later (a replaced draft), the message is found by the Message-ID
// it carries in the folder as the server lists it now, and one without a Message-ID of its own is
// left. A removal tried again later also leaves a UID that now holds another message, and removes
// by its UID a message whose Message-ID was made up. Found by its Message-ID, a message goes only
// where it is the one live copy carrying it: beside another client's later version of the draft
// (same Message-ID) neither goes. A row that a pass dropped after it was read, taking the folder's
// new numbering, names nothing by its UID any more (another message may lie there now): without a
// Message-ID of its own it is left alone. A removal expunges only what it marked: a message
// another client marked \Deleted stays.
TEST_F(MailboxOperationsTest, AUidActsOnlyOnTheMessageItWasReadFor) {
  auto other_client = Put("Drafts", "marked-elsewhere@x");
  {
    auto c = Login(server_->plain_port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Select("Drafts", false));
    ASSERT_TRUE((*c)->UidStore(imap::SeqSet{static_cast<uint32_t>(std::stoul(other_client.UniqueIdentifier))},
                               imap::StoreOp::Add, {"\\Deleted"}, true));
    (void)(*c)->Logout();
  }
  const auto validity = [&](const std::string& folder) {
    auto c = Login(server_->plain_port());
    EXPECT_TRUE(c);
    auto box = (*c)->Select(folder, true);
    EXPECT_TRUE(box);
    (void)(*c)->Logout();
    return box ? box->uid_validity : 0u;
  };
  struct Case {
    const char* name;
    bool renumbered;        // the folder's kept UIDVALIDITY is not the server's
    bool uid_of_another;    // the row's UID holds another message
    bool later;             // RemoveEmail (a removal tried again) rather than RemoveEmails
    bool made_up;           // the message carries no Message-ID; the row's is made up
    const char* refusal;
    bool twin = false;      // another client's later version of the draft carries the same Message-ID
    bool dropped = false;   // after the row was read, the server renumbered the folder and a pass
                            // took the new numbering, dropping the row
    const char* twin_subject = nullptr;  // the later version was edited: only the row's copy keeps
                                         // the stored subject, yet a removal may not tell them apart
  };
  const Case cases[] = {
      {"renumbered, asked on screen", true, false, false, false, kFolderRenumbered},
      {"renumbered, tried again later", true, false, true, false, nullptr},
      {"another message at the UID, tried again later", false, true, true, false, kUidNamesAnother},
      {"the message at its UID, tried again later", false, false, true, false, nullptr},
      {"no Message-ID of its own, tried again later", false, false, true, true, nullptr},
      {"no Message-ID of its own, renumbered, tried again later", true, false, true, true, kFolderRenumbered},
      {"renumbered, another version with the same Message-ID, tried again later", true, false, true, false,
       outgoing::kSeveralCopies, true},
      {"no Message-ID of its own, dropped by the pass of the new numbering, tried again later", false, true, true,
       true, kUidNamesAnother, false, true},
      {"renumbered, an edited version with the same Message-ID, tried again later", true, false, true, false,
       outgoing::kSeveralCopies, true, false, "edited elsewhere"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The server lists a message without a Message-ID with an empty one.
    const std::string mine = c.made_up ? std::to_string(n) + sync::kGeneratedIdAddress : "mine" + std::to_string(n) + "@x";
    const std::string mine_listed = c.made_up ? "" : mine;
    const std::string theirs = "theirs" + std::to_string(n) + "@x";
    auto row = Put("Drafts", mine);
    auto other = Put("Drafts", theirs);
    if (c.twin && c.twin_subject) {
      auto client = Login(server_->plain_port());
      ASSERT_TRUE(client);
      ASSERT_TRUE((*client)->Append("Drafts", {"\\Draft"}, std::nullopt, Message(mine, c.twin_subject)));
      (void)(*client)->Logout();
    } else if (c.twin) {
      Put("Drafts", mine);
    }
    store::FolderSyncState state;
    state.FolderId = folders_.at("Drafts").Id;
    state.UidValidity = validity("Drafts") + (c.renumbered ? 1 : 0);
    ASSERT_TRUE(store::SaveFolderSyncState(state));
    const uint32_t read_under = state.UidValidity;  // the numbering the row's UID is read under
    store::KezEmail named = row;
    if (c.uid_of_another) named.UniqueIdentifier = other.UniqueIdentifier;
    ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = ? WHERE id = ?",
                         {db::V(named.UniqueIdentifier), db::V(row.Id)}));
    if (c.dropped) {
      const uint32_t before = validity("Drafts");
      ASSERT_NO_FATAL_FAILURE(Renumber("Drafts", before + 1000));
      // The pass that takes the new numbering drops the folder's rows (as it removes a stale
      // copy) and keeps the numbering the server gives now.
      DeleteSingleKezEmail(row, store::GetEmailDir(account_), true, push_.hub());
      state.UidValidity = validity("Drafts");
      ASSERT_NE(state.UidValidity, before);
      ASSERT_TRUE(store::SaveFolderSyncState(state));
    }
    Status done = c.later ? RemoveEmail(*ctx_, account_, named, read_under)
                          : [&]() -> Status {
                              auto r = RemoveEmails(*ctx_, account_, {row.Identifier});
                              return r ? Ok() : Fail(r.error());
                            }();
    const auto live = View().Ids("Drafts", false);
    const auto has = [&](const std::string& id) { return std::find(live.begin(), live.end(), id) != live.end(); };
    EXPECT_TRUE(has(theirs)) << "the other message stays";
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.refusal);
      // (Messages without a Message-ID of earlier cases are listed alike.)
      if (c.made_up) {
        EXPECT_TRUE(has(mine_listed));
      } else {
        EXPECT_EQ(std::count(live.begin(), live.end(), mine_listed), c.twin ? 2 : 1) << "no copy of it went";
      }
      if (!c.dropped) {
        EXPECT_TRUE(Exists(row.Identifier)) << "left to the folder's next pass";
      }
    } else {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_FALSE(has(mine_listed));
      EXPECT_FALSE(Exists(row.Identifier));
    }
    EXPECT_EQ(View().Ids("Drafts", true), (Strings{"marked-elsewhere@x"})) << "never expunged by this program";
  }
}

// A removal acts on the row as it was read (a replaced draft's removal tried again later): when
// a move took the row elsewhere meanwhile, the copy of the same message left in its former folder
// is not the one named, and the moved row stays where the move put it.
TEST_F(MailboxOperationsTest, ARowMovedAwayAfterItWasReadIsNotRemovedFromItsFormerFolder) {
  auto row = Put("INBOX", "moved-away@x");
  {
    // Another copy of the same message, which stays in the inbox.
    auto c = Login(server_->plain_port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Append("INBOX", {}, std::nullopt, Message("moved-away@x", "subject moved-away@x")));
    (void)(*c)->Logout();
  }
  ASSERT_TRUE(MoveEmails(*ctx_, account_, {row.Identifier}, folders_.at("INBOX"), folders_.at("Junk")));
  const Status done = RemoveEmail(*ctx_, account_, row);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kUidNamesAnother);
  const auto inbox = View().Ids("INBOX", false);
  EXPECT_EQ(std::count(inbox.begin(), inbox.end(), "moved-away@x"), 1) << "the copy left in the inbox stays";
  const auto junk = View().Ids("Junk", false);
  EXPECT_EQ(std::count(junk.begin(), junk.end(), "moved-away@x"), 1);
  auto now = store::GetKezEmailById(row.Id);
  ASSERT_TRUE(now) << "the moved row stays";
  EXPECT_EQ(now->FolderId, folders_.at("Junk").Id);
}

TEST_F(MailboxOperationsTest, EmptyingTheTrashDeletesOnlyWhatTheServerRemoved) {
  auto a = Put("Trash", "a@x");
  auto b = Put("Trash", "b@x");
  auto stale = Put("Trash", "stale@x", 0, false);
  ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = '999' WHERE id = " + std::to_string(stale.Id)));
  // Deleted just before: copied to the trash on the server, its local trash copy has no UID yet.
  auto deleted = Put("INBOX", "deleted@x");
  ASSERT_TRUE(RemoveEmails(*ctx_, account_, {deleted.Identifier}));
  ASSERT_EQ(Stored("Trash"), (Strings{"a@x", "b@x", "deleted@x", "stale@x"}));
  const size_t pushed_before = push_.Delivered().size();  // the removal's own
  ASSERT_TRUE(EmptyTrashFolder(*ctx_, account_, folders_.at("Trash"), {}));
  EXPECT_TRUE(View().Messages("Trash").empty());
  EXPECT_EQ(Stored("Trash"), (Strings{"stale@x"}));
  EXPECT_FALSE(store::GetKezEmailDataByMessageId(account_.Id, "deleted@x")) << "its last copy took the content along";
  EXPECT_FALSE(Exists(a.Identifier));
  EXPECT_FALSE(Exists(b.Identifier));
  auto events = push_.Delivered();
  for (size_t i = pushed_before; i < events.size(); ++i) EXPECT_NE(events[i].first, "EMAIL_REMOVE");
}

TEST_F(MailboxOperationsTest, CreatingFoldersSendsModifiedUtf7AndStoresTheRow) {
  auto top = CreateFolder(*ctx_, account_, "Projekte Ü", std::nullopt);
  ASSERT_TRUE(top) << top.error().message;
  auto child = CreateFolder(*ctx_, account_, "Q1", *top);
  ASSERT_TRUE(child) << child.error().message;
  auto boxes = View().Mailboxes();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "Projekte Ü"), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "Projekte Ü/Q1"), boxes.end());
  auto stored = store::GetEmailFolderById(child->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FullName, "Projekte Ü/Q1");
  EXPECT_EQ(stored->Identifier, Md5Hex("Projekte Ü/Q1"));
  EXPECT_EQ(stored->ParentId, top->Id);
  EXPECT_EQ(stored->FolderType, "unknown");

  for (const std::string& bad : {std::string("a\r\nb"), std::string("x\ny"), std::string("n\0l", 3), std::string()}) {
    auto refused = CreateFolder(*ctx_, account_, bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kInvalidFolderName);
    auto not_renamed = RenameFolder(*ctx_, account_, *child, bad, std::nullopt);
    ASSERT_FALSE(not_renamed);
    EXPECT_EQ(not_renamed.error().message, kInvalidFolderName);
  }
  EXPECT_EQ(store::GetEmailFolderById(child->Id)->FullName, "Projekte Ü/Q1");
}

TEST_F(MailboxOperationsTest, RemovingAFolderTreeDeletesEveryLevel) {
  auto x = CreateFolder(*ctx_, account_, "X", std::nullopt);
  ASSERT_TRUE(x);
  auto a = CreateFolder(*ctx_, account_, "A", *x);
  ASSERT_TRUE(a);
  auto b = CreateFolder(*ctx_, account_, "B", *a);
  ASSERT_TRUE(b);
  folders_["X/A/B"] = *b;
  Put("X/A/B", "deep@x");
  ASSERT_TRUE(RemoveFolder(*ctx_, account_, *x));
  auto boxes = View().Mailboxes();
  for (const char* gone : {"X", "X/A", "X/A/B"}) {
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), gone), boxes.end()) << gone;
  }
  for (auto id : {x->Id, a->Id, b->Id}) EXPECT_FALSE(store::GetEmailFolderById(id));
  EXPECT_EQ(db::QueryTotal("SELECT COUNT(*) FROM email WHERE message_id = 'deep@x'").value_or(-1), 0);
}

// A folder is deleted only where its mailbox is the one the user was shown: one that another
// client deleted and made again after the folder's pass (a phone, a filing rule that creates its
// folder), and mail arrived in, is numbered anew and holds mail the user never saw. Nothing of
// the tree goes then, and the folder is read again. One made again but still empty loses nothing.
TEST_F(MailboxOperationsTest, RemovingAFolderLeavesAMailboxMadeAgainSinceItsPass) {
  struct Case {
    const char* name;
    bool made_again;  // another client deleted the mailbox and made it anew after the folder's pass
    bool mail;        // ... and a message arrived in the new one
    bool below;       // the mailbox made again is the folder below the one deleted
    bool deleted;
  };
  const Case cases[] = {
      {"unchanged", false, false, false, true},
      {"made again, with mail of its own", true, true, false, false},
      {"made again, still empty", true, false, false, true},
      {"the folder below made again, with mail of its own", true, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top_name = "W" + std::to_string(++n);
    auto top = CreateFolder(*ctx_, account_, top_name, std::nullopt);
    ASSERT_TRUE(top);
    auto sub = CreateFolder(*ctx_, account_, "Sub", *top);
    ASSERT_TRUE(sub);
    folders_[top->FullName] = *top;
    folders_[sub->FullName] = *sub;
    for (const auto& f : {top->FullName, sub->FullName}) {
      Put(f, "shown-" + f + "@x");
      KeepNumbering(f);
    }
    const std::string again = c.below ? sub->FullName : top->FullName;
    if (c.made_again) {
      auto other = Login(server_->plain_port());
      ASSERT_TRUE(other);
      const uint32_t before = KeepNumbering(again);
      if (!c.below) ASSERT_TRUE((*other)->Delete(sub->FullName));
      ASSERT_TRUE((*other)->Delete(again));
      ASSERT_TRUE((*other)->Create(again));
      if (!c.below) ASSERT_TRUE((*other)->Create(sub->FullName));
      if (c.mail) ASSERT_TRUE((*other)->Append(again, {}, std::nullopt, Message("theirs@x", "never shown")));
      auto box = (*other)->Select(again, true);
      ASSERT_TRUE(box);
      ASSERT_NE(box->uid_validity, before);
      (void)(*other)->Logout();
    }
    {
      std::lock_guard lk(mu_);
      reloads_.clear();
    }
    const Status st = RemoveFolder(*ctx_, account_, *top);
    const auto boxes = View().Mailboxes();
    const auto listed = [&](const std::string& name) { return std::find(boxes.begin(), boxes.end(), name) != boxes.end(); };
    if (c.deleted) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_FALSE(listed(top->FullName));
      EXPECT_FALSE(listed(sub->FullName));
      EXPECT_FALSE(store::GetEmailFolderById(top->Id));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kFolderRenumbered);
    EXPECT_TRUE(listed(top->FullName));
    EXPECT_TRUE(listed(sub->FullName));
    EXPECT_EQ(View().Ids(again, false), (Strings{"theirs@x"})) << "the mail the user never saw stays";
    EXPECT_TRUE(store::GetEmailFolderById(top->Id));
    EXPECT_TRUE(store::GetEmailFolderById(sub->Id));
    EXPECT_EQ(WaitForReloads(1), (Strings{again})) << "the folder is read again";
  }
}

// Mail only this computer holds (a send waiting, a draft not yet filed) never goes with its
// folder: deleting a parent of a drafts folder moves it to the drafts folder that stays; deleting
// the last drafts folder is refused before the server is asked, and everything stays.
TEST_F(MailboxOperationsTest, RemovingAFolderKeepsTheMailOnlyThisComputerHolds) {
  auto local = [&](const std::string& folder, const std::string& message_id) {
    auto e = Put(folder, message_id, 0, false);
    EXPECT_TRUE(db::Exec("UPDATE email SET is_local = 1 WHERE id = " + std::to_string(e.Id)));
    return e.Id;
  };
  auto p = CreateFolder(*ctx_, account_, "P", std::nullopt);
  ASSERT_TRUE(p);
  auto nested = CreateFolder(*ctx_, account_, "Drafts", *p);
  ASSERT_TRUE(nested);
  ASSERT_TRUE(db::Exec("UPDATE folder SET folder_type = 'drafts' WHERE id = " + std::to_string(nested->Id)));
  folders_["P/Drafts"] = *nested;
  const int64_t waiting = local("P/Drafts", "waiting@x");
  Put("P/Drafts", "filed@x");

  ASSERT_TRUE(RemoveFolder(*ctx_, account_, *p));
  EXPECT_FALSE(store::GetEmailFolderById(nested->Id));
  auto moved = store::GetKezEmailById(waiting);
  ASSERT_TRUE(moved) << "the unsent message stays";
  EXPECT_EQ(moved->FolderId, folders_.at("Drafts").Id);
  EXPECT_EQ(db::QueryTotal("SELECT COUNT(*) FROM email WHERE message_id = 'filed@x'").value_or(-1), 0)
      << "a copy the server held goes with its folder";

  auto refused = RemoveFolder(*ctx_, account_, folders_.at("Drafts"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(store::kHoldsLocalMail), std::string::npos) << refused.error().message;
  auto boxes = View().Mailboxes();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "Drafts"), boxes.end()) << "the server was not asked";
  EXPECT_TRUE(store::GetEmailFolderById(folders_.at("Drafts").Id));
  EXPECT_TRUE(store::GetKezEmailById(waiting));
}

// Every way out gives the borrowed connection back once (checked in TearDown for each test);
// these are the failure paths.
TEST_F(MailboxOperationsTest, FailuresGiveTheConnectionBack) {
  auto e = Put("INBOX", "a@x");
  auto missing = AddFolder("Missing", "unknown", "/");
  folders_["Missing"] = missing;
  auto ghost = Put("Missing", "ghost@x", 0, false);
  ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = '5' WHERE id = " + std::to_string(ghost.Id)));

  EXPECT_FALSE(MoveEmails(*ctx_, account_, {e.Identifier}, folders_.at("INBOX"), missing)) << "copy into a missing folder";
  EXPECT_FALSE(ReadUnreadEmails(*ctx_, account_, {ghost.Identifier}, "read")) << "select of a missing folder";
  EXPECT_FALSE(ReadUnreadConversations(*ctx_, account_, {"nope"}, "read"));
  EXPECT_EQ(View().Ids("INBOX", false), (Strings{"a@x"})) << "a failed copy flags nothing";
  EXPECT_EQ(borrows_.load(), 3);

  ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 0"));
  auto st = ArchiveEmails(*ctx_, account_, {e.Identifier});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, accounts::kInvalidEmailSettings);
  EXPECT_EQ(borrows_.load(), 3) << "no connection without authenticated settings";
}

TEST_F(MailboxOperationsTest, AServerRefusingCopyStopsBeforeTheFlag) {
  kez::testing::ScriptedPeer peer(kez::testing::ScriptedPeer::Mode::ImapRefusingCopy);
  pool_ = CountingPool(*ctx_, DialAndLogin(peer.port(), "u", "p"), borrows_, closes_);
  auto local = Put("INBOX", "a@x", 0, false);
  ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = '2' WHERE id = " + std::to_string(local.Id)));
  local.UniqueIdentifier = "2";
  using Op = std::function<Status()>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"move", [&] { return MoveEmails(*ctx_, account_, {local.Identifier}, folders_.at("INBOX"), folders_.at("Sent")); }},
      {"archive", [&] { return ArchiveEmails(*ctx_, account_, {local.Identifier}); }},
      {"remove", [&] {
         auto r = RemoveEmails(*ctx_, account_, {local.Identifier});
         return r ? Ok() : Fail(r.error());
       }},
      {"remove one", [&] { return RemoveEmail(*ctx_, account_, local); }},
  };
  for (auto& [name, op] : ops) EXPECT_FALSE(op()) << name;
  EXPECT_EQ(borrows_.load(), 4);
  int copies = 0;
  for (auto& cmd : peer.commands()) {
    EXPECT_EQ(cmd.rfind("UID STORE", 0), std::string::npos) << cmd;
    copies += cmd.rfind("UID COPY", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(copies, 4) << "a server without MOVE is asked to copy by each operation";
  EXPECT_TRUE(Exists(local.Identifier));
}

TEST_F(MailboxOperationsTest, RowsOfAnotherAccountAreNotReached) {
  store::EmailAccount other;
  other.EmailAccountEmail = "other@example.org";
  other.EmailAccountKezUserId = static_cast<int>(kUser);
  ASSERT_TRUE(store::AddEmailAccount(other));
  auto e = Put("INBOX", "a@x");
  ASSERT_TRUE(db::Exec("UPDATE email SET email_account_id = " + std::to_string(other.Id) + " WHERE id = " +
                       std::to_string(e.Id)));
  ASSERT_TRUE(FlagUnflagEmails(*ctx_, account_, {e.Identifier}, "add"));
  auto r = RemoveEmails(*ctx_, account_, {e.Identifier});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto msgs = View().Messages("INBOX");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].flagged);
  EXPECT_FALSE(msgs[0].deleted);
  EXPECT_TRUE(Exists(e.Identifier));
}

// Renaming a folder with children and grandchildren on servers with either separator.
TEST(MailboxRenameTest, RenameCarriesDescendantsWithTheServersSeparator) {
  for (const std::string sep : {"/", "."}) {
    SCOPED_TRACE("separator " + sep);
    const auto dir = std::filesystem::temp_directory_path() / ("kez-mbox-rename-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir, kUser);
    auto server = DovecotServer::StartWithSeparator({kLogin + ":" + kPassword}, sep);
    ASSERT_TRUE(server) << server.error().message;
    store::OauthAccessToken token;
    token.ResourceOwnerId = static_cast<int>(kUser);
    store::SetCurrentOauthAccessToken(token);
    auto settings = testing::IncomingSettings("mbox@example.org", kUser, (*server)->plain_port(), "none");
    ASSERT_TRUE(store::AddEmailSettings(settings));
    auto account = store::GetEmailAccountById(settings.EmailAccountId);
    ASSERT_TRUE(account);

    kez::testing::PushRecorder push;
    Context ctx(push.hub());
    const uint16_t port = (*server)->plain_port();
    std::atomic<int> closes{0}, borrows{0};
    auto pool = CountingPool(ctx, DialAndLogin(port, kLogin, kPassword), borrows, closes);
    store::EmailFolder inbox;
    inbox.FullName = "INBOX";
    inbox.Name = "INBOX";
    inbox.FolderType = "inbox";
    inbox.Delimeter = sep;
    inbox.FolderEmailAccountId = static_cast<int>(account->Id);
    inbox.KezUserId = static_cast<int>(kUser);
    ASSERT_TRUE(store::AddEmailFolder(inbox));
    auto archive = store::GetAllEmailFolder(db::ListQuery{{{"FullName", db::V(std::string("INBOX"))}}, {}, {}, {}, {}, 0, 1});
    store::EmailFolder parent = archive->front();

    auto projects = CreateFolder(ctx, *account, "Projects", std::nullopt);
    ASSERT_TRUE(projects) << projects.error().message;
    auto a = CreateFolder(ctx, *account, "A", *projects);
    ASSERT_TRUE(a);
    auto b = CreateFolder(ctx, *account, "B", *a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->FullName, "Projects" + sep + "A" + sep + "B");

    ASSERT_TRUE(RenameFolder(ctx, *account, *projects, "Work", parent));
    ServerView view(port);
    auto boxes = view.Mailboxes();
    const std::string root = "INBOX" + sep + "Work";
    for (const std::string& want : {root, root + sep + "A", root + sep + "A" + sep + "B"}) {
      EXPECT_NE(std::find(boxes.begin(), boxes.end(), want), boxes.end()) << want;
      auto row = store::GetAllEmailFolder(db::ListQuery{{{"FullName", db::V(want)}}, {}, {}, {}, {}, 0, 1});
      ASSERT_TRUE(row);
      ASSERT_EQ(row->size(), 1u) << want;
      EXPECT_EQ(row->front().Identifier, Md5Hex(want));
    }
    auto renamed = store::GetEmailFolderById(projects->Id);
    EXPECT_EQ(renamed->Name, "Work");
    EXPECT_EQ(renamed->ParentId, parent.Id);
    EXPECT_EQ(store::GetEmailFolderById(b->Id)->Name, "B");
    EXPECT_EQ(borrows.load(), closes.load());
    store::ClearOauthAccessToken();
    server->reset();
    db::Close();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace kez::mailbox
