// A message moved into another folder, against a real mail account, told apart there from the
// messages that carry its Message-ID: one the folder already held byte for byte (the same mail
// delivered twice), and one another client filed under it after removing the moved one. What the
// folder lists is what the server holds, each opens with its own words and each is deleted on its
// own; also where the program stops between the move and the folder's pass, where the store is
// one an earlier version wrote, which cannot tell two identical copies apart, and where the server
// names no UID for the moved copy and restates every size after the move.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../mail_program.h"
#include "db/database.h"
#include "support/earlier_store.h"
#include "support/held_proxy.h"
#include "support/no_uidplus_relay.h"

namespace {

using kez::testing::HttpAnswer;
using kez::testing::MailProgram;
using nlohmann::json;

// What the store holds of the moved message when its new folder is passed.
enum class Store {
  kCurrent,
  // As the version two back wrote it: no server facts on the record, no road and no UID named on
  // the waiting mark.
  kTwoVersionsBack,
};

struct Case {
  const char* name;  // the target folder, and the tag of the message's Message-ID
  Store store;
  bool restart;  // the program stops between the move and the target folder's pass
  // Meanwhile another client removes the moved message from the target and files a message of
  // its own under its Message-ID there; otherwise the target holds the same message already.
  bool replaced;
  // The account reaches its server through a relay that offers no UIDPLUS (the moved copy waits
  // without a UID named for it) and, from the move on, answers every size 37 bytes larger than
  // the message is, as a server that gives an estimate until it has built the message's MIME form.
  bool relayed = false;
};

std::string MessageIdOf(const Case& c) { return std::string("twice-") + c.name + "@other.test"; }
std::string Subject(const Case& c, bool theirs) { return std::string(theirs ? "Theirs " : "Twice ") + c.name; }
std::string Words(const Case& c, bool theirs) { return std::string(theirs ? "Their words of " : "The words of ") + c.name; }
std::string MessageOf(const Case& c, bool theirs = false) {
  return "From: Sender <s@other.test>\r\nTo: " + MailProgram::Address("a") + "\r\nSubject: " + Subject(c, theirs) +
         "\r\nDate: Mon, 14 Dec 2026 " + (theirs ? "11" : "09") + ":30:00 +0000\r\nMessage-ID: <" + MessageIdOf(c) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Words(c, theirs) + "\r\n";
}

const std::vector<Case> kCases = {
    {"Twice", Store::kCurrent, false, false},
    {"TwiceStop", Store::kCurrent, true, false},
    {"TwiceOld", Store::kTwoVersionsBack, true, false},
    {"Replaced", Store::kCurrent, true, true},
    {"Sized", Store::kCurrent, false, false, true},
    {"SizedStop", Store::kCurrent, true, false, true},
};

class MovedCopiesTest : public kez::testing::ProgramSuite<MovedCopiesTest, MailProgram>,
                        public ::testing::WithParamInterface<Case> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a", "b"}); }

 protected:
  // Each case's message lies in the inbox; its folder, which the program knows from the account's
  // set-up but has not read yet, holds the same message byte for byte, or a message of another.
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    int64_t relayed = 0;
    for (const auto& c : kCases) {
      relayed += c.relayed ? 1 : 0;
      const std::string user = User(c);
      const std::string there = c.replaced ? MailProgram::Message("s@other.test", MailProgram::Address("a"),
                                                                  std::string("Else ") + c.name, "Something else")
                                           : MessageOf(c);
      if (!program_->Seed(user, "INBOX", MessageOf(c)) || !program_->Seed(user, c.name, there)) {
        start_error_ = std::string("cannot seed ") + c.name;
        return;
      }
    }
    for (const auto& [user, messages] : {std::pair<std::string, int64_t>{"a", int64_t(kCases.size()) - relayed},
                                         std::pair<std::string, int64_t>{"b", relayed}}) {
      auto added = program_->AddMailAccount(user, "", messages);
      if (!added.error.empty()) {
        start_error_ = user + ": " + added.error;
        return;
      }
      accounts_[user == "b"] = std::to_string(added.id);
      const bool stored = program_->WaitUntil([&] {
        return program_->Count("SELECT COUNT(*)" + InFolder(accounts_[user == "b"], "INBOX") +
                               " AND e.unique_identifier <> '' AND e.is_downloaded = 1") >= messages;
      });
      if (!stored) {
        start_error_ = user + ": the inbox was not downloaded in time";
        return;
      }
    }
    // The user points the second account at the relay, as its server settings are changed.
    relay_ = std::make_unique<kez::testing::HeldProxy>(
        program_->Dovecot().plain_port(), kez::testing::HeldProxy::LineRewrite(), [](std::string line) {
          line = kez::testing::NoUidplusRelay::Rewrite(line);
          static const std::regex size(R"(RFC822\.SIZE (\d+))");
          std::smatch m;
          if (!restating_ || !std::regex_search(line, m, size)) return line;
          ++restated_;
          return m.prefix().str() + "RFC822.SIZE " + std::to_string(std::stoull(m[1].str()) + 37) + m.suffix().str();
        });
    const std::string b = MailProgram::Address("b"), password = MailProgram::Password("b");
    HttpAnswer relayed_settings = program_->Call(
        "PUT", "/api/email_addresses/" + accounts_[1],
        kez::testing::Form({{"personal", "Bee"}, {"incoming_username", b}, {"outgoing_username", b},
                            {"incoming_server_host", "localhost"}, {"outgoing_server_host", "localhost"},
                            {"incoming_server_port", std::to_string(relay_->port())},
                            {"outgoing_server_port", std::to_string(program_->Smtp().port())},
                            {"incoming_server_type", "imap"}, {"outgoing_server_type", "smtp"},
                            {"incoming_security_type", "None"}, {"outgoing_security_type", "STARTTLS"},
                            {"incoming_password", password}, {"outgoing_password", password}}));
    if (relayed_settings.status != 201) start_error_ = "the relay's settings were refused: " + relayed_settings.body;
  }
  static void TearDownTestSuite() {
    ProgramSuite::TearDownTestSuite();
    relay_.reset();
  }

  static std::string User(const Case& c) { return c.relayed ? "b" : "a"; }
  static std::string InFolder(const std::string& account, const std::string& full_name) {
    return " FROM email e JOIN folder f ON f.id = e.folder_id WHERE e.email_account_id = " + account +
           " AND f.full_name = '" + full_name + "'";
  }

  // Of the case's account (`account_`, set as the case starts).
  std::string InFolder(const std::string& full_name) { return InFolder(account_, full_name); }
  std::string FolderId(const std::string& full_name) {
    return P().Text("SELECT IFNULL((SELECT identifier FROM folder WHERE folder_email_account_id = " + account_ +
                    " AND full_name = '" + full_name + "'), '')");
  }
  // The stored copies in the folder of messages carrying the case's Message-ID: every row, and
  // the UIDs they hold.
  std::string Carrying(const Case& c) { return " AND e.message_id LIKE '%" + MessageIdOf(c) + "%'"; }
  int64_t Rows(const Case& c, const std::string& folder) {
    return P().Count("SELECT COUNT(*)" + InFolder(folder) + Carrying(c));
  }
  int64_t Uids(const Case& c, const std::string& folder) {
    return P().Count("SELECT COUNT(DISTINCT e.unique_identifier)" + InFolder(folder) + Carrying(c) +
                     " AND e.unique_identifier <> ''");
  }
  // The identifiers of the folder's first page with that subject.
  std::vector<std::string> Listed(const std::string& folder, const std::string& subject) {
    HttpAnswer page = P().Call("GET", "/api/folders/" + FolderId(folder) + "?page=1&email_account_id=" + account_);
    std::vector<std::string> out;
    json j = page.Json();
    if (page.status != 200 || !j.contains("emails")) return out;
    for (const auto& e : j["emails"])
      if (e.value("subject", "") == subject) out.push_back(e.value("identifier", ""));
    return out;
  }
  // Whether the copy opens with that subject and those words.
  bool Opens(const std::string& identifier, const std::string& subject, const std::string& words, std::string& body) {
    HttpAnswer a = P().Call("GET", "/api/emails/" + identifier);
    body = a.body;
    if (a.status != 200) return false;
    json email = a.Json()["email"];
    return email.is_object() && email.value("subject", "") == subject && email["detailed_content"].is_string() &&
           email["detailed_content"].get<std::string>().find(words) != std::string::npos;
  }
  // Every stored copy of the account, for a failure's message.
  std::string AllRows() {
    return P().Text("SELECT IFNULL(GROUP_CONCAT(f.full_name || ':' || e.unique_identifier || ':' || e.identifier || "
                    "':' || e.subject, ' | '), '') FROM email e JOIN folder f ON f.id = e.folder_id WHERE "
                    "e.email_account_id = " + account_);
  }

  inline static std::string accounts_[2];  // the accounts of "a" and of "b", the relayed one
  inline static std::unique_ptr<kez::testing::HeldProxy> relay_;
  inline static std::atomic<bool> restating_{false};
  inline static std::atomic<int> restated_{0};  // the sizes the relay restated
  std::string account_;
};

TEST_P(MovedCopiesTest, TheFolderListsEachMessageItHoldsOnceOpenAndDeletableOnItsOwn) {
  const Case& c = GetParam();
  account_ = accounts_[c.relayed];
  const std::string user = User(c), folder = c.name, message_id = MessageIdOf(c);
  const std::string inbox = FolderId("INBOX"), target = FolderId(folder);
  ASSERT_FALSE(target.empty()) << "the case's folder is not known: " << folder;
  const std::string moving = P().Text("SELECT IFNULL((SELECT e.identifier" + InFolder("INBOX") + Carrying(c) + "), '')");
  ASSERT_FALSE(moving.empty());

  HttpAnswer moved = P().Call("PUT", "/api/emails/move?email_account_id=" + account_ + "&id=" + moving +
                                         "&source=" + inbox + "&dest=" + target);
  ASSERT_EQ(moved.Json(), json::array({moving})) << moved.body;
  // The relay restates sizes from here on.
  struct Restating {
    explicit Restating(bool on) { restating_ = on; }
    ~Restating() { restating_ = false; }
  } restating(c.relayed);
  const int expected = c.replaced ? 1 : 2;
  ASSERT_TRUE(P().WaitUntil([&] { return P().LiveOnServer(user, folder, message_id) == expected; }));
  EXPECT_EQ(P().LiveOnServer(user, "INBOX", message_id), 0);
  // The moved row waits in the folder the program has not read yet, with the UID the server named
  // for its copy there, or none where the server names none.
  ASSERT_EQ(P().Text("SELECT IFNULL((SELECT CASE WHEN w.named_uid > 0 THEN 'named' ELSE 'unnamed' END FROM "
                     "email_move_waiting w JOIN email e ON e.id = w.email_id JOIN folder f ON f.id = e.folder_id "
                     "WHERE e.email_account_id = " + account_ + " AND f.full_name = '" + folder + "'" + Carrying(c) +
                     " AND e.unique_identifier = ''), 'no waiting row')"),
            c.relayed ? "unnamed" : "named");
  const int restated_before = restated_;

  if (c.restart) {
    std::string err = P().Restart([&] {
      if (c.replaced) {
        ASSERT_TRUE(P().ExpungeOnServer(user, folder, message_id));
        ASSERT_TRUE(P().Seed(user, folder, MessageOf(c, true)));
      }
      if (c.store == Store::kTwoVersionsBack) {
        ASSERT_TRUE(kez::db::Open(P().Run().Database()));
        kez::testing::MessageAsTwoVersionsBackWroteIt(MessageIdOf(c));
        kez::db::Close();
      }
    });
    ASSERT_EQ(err, "");
    ASSERT_FALSE(HasFatalFailure());
  }

  // Opening the folder has it read: each message the server holds there listed once, under its
  // own UID, none left waiting for one.
  const std::string subject = Subject(c, c.replaced), words = Words(c, c.replaced);
  (void)Listed(folder, subject);
  ASSERT_TRUE(P().WaitUntil([&] { return Uids(c, folder) == expected && Rows(c, folder) == expected; }))
      << "UIDs " << Uids(c, folder) << ", rows " << Rows(c, folder) << "\n" << AllRows();
  std::vector<std::string> listed;
  ASSERT_TRUE(P().WaitUntil([&] {
    listed = Listed(folder, subject);
    return listed.size() == static_cast<size_t>(expected);
  })) << listed.size() << "\n" << AllRows();
  if (c.replaced) {
    EXPECT_TRUE(Listed(folder, Subject(c, false)).empty()) << "the moved message is gone from the folder";
  }
  for (const auto& id : listed) {
    std::string body;
    EXPECT_TRUE(Opens(id, subject, words, body)) << id << ": " << body;
  }
  ASSERT_EQ(P().LiveOnServer(user, folder, message_id), expected);
  if (c.relayed) {
    EXPECT_GT(restated_ - restated_before, 0) << "the relay restated no size";
  }
  const int in_trash = P().LiveOnServer(user, "Trash", message_id);

  // Deleted one by one: each delete takes its own copy to the trash, the others stay listed and
  // open.
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE("delete " + std::to_string(i + 1));
    HttpAnswer deleted = P().Call("DELETE", "/api/emails/" + listed[i] + "?email_account_id=" + account_);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    const int left = expected - static_cast<int>(i) - 1;
    EXPECT_TRUE(P().WaitUntil([&] {
      return P().LiveOnServer(user, folder, message_id) == left &&
             P().LiveOnServer(user, "Trash", message_id) == in_trash + static_cast<int>(i) + 1;
    })) << P().LiveOnServer(user, folder, message_id) << " left in the folder";
    const std::vector<std::string> still = Listed(folder, subject);
    EXPECT_EQ(still, std::vector<std::string>(listed.begin() + static_cast<long>(i) + 1, listed.end())) << AllRows();
    for (const auto& id : still) {
      std::string body;
      EXPECT_TRUE(Opens(id, subject, words, body)) << id << ": " << body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedCopiesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
