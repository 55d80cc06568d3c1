// The message a compose form names to replace ("draft_email_id") through HTTP against the running
// program with Dovecot and the SMTP test server: only a draft of the form's own account is
// replaced; a form naming a received message, one in the trash or another account's draft is
// refused before anything is stored or sent, and the message stays, stored and on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../mail_program.h"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A message seeded on the server before the accounts are set up.
struct Seeded {
  const char* user;
  const char* folder;
  const char* subject;
};
constexpr Seeded kSeeded[] = {
    {"a", "INBOX", "Received in the inbox"},
    {"a", "Trash", "Lying in the trash"},
    {"a", "Drafts", "A draft of its own"},
    {"b", "Drafts", "A draft of the other account"},
};

std::string MessageIdOf(const std::string& rfc822) {
  const auto at = rfc822.find("Message-ID: <");
  return rfc822.substr(at + 13, rfc822.find('>', at) - at - 13);
}

class ReplacedDraftTest : public ProgramSuite<ReplacedDraftTest, MailProgram> {
 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    auto& p = *program_;
    for (const auto& s : kSeeded) {
      const std::string text = MailProgram::Message("carl@else.test", MailProgram::Address(s.user), s.subject, "Hi");
      message_ids_.push_back(MessageIdOf(text));
      if (!p.Seed(s.user, s.folder, text)) start_error_ = std::string("seeding ") + s.subject + " failed";
    }
    for (const char* name : {"a", "b"}) {
      if (!start_error_.empty()) return;
      auto added = p.AddMailAccount(name, "", name == std::string("a") ? 1 : 0);
      if (!added.error.empty()) start_error_ = std::string(name) + ": " + added.error;
      accounts_.push_back(added.id);
    }
  }

  // The stored copy of a seeded message once its folder was read (opening the folder's page asks
  // for that): its identifier, empty until stored with its UID.
  static std::string Stored(size_t seeded) {
    if (std::string id = Identifier(seeded); !id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Seeded& s = kSeeded[seeded];
    const std::string account = std::to_string(accounts_[s.user == std::string("a") ? 0 : 1]);
    const std::string folder = P().Text("SELECT COALESCE((SELECT identifier FROM folder WHERE full_name = '" +
                                        std::string(s.folder) + "' AND folder_email_account_id = " + account + "), '')");
    if (!folder.empty()) (void)P().Call("GET", "/api/folders/" + folder + "?page=1&limit=20&email_account_id=" + account);
    return Identifier(seeded);
  }
  // The stored copy of a seeded message: its identifier, empty until stored with its UID.
  static std::string Identifier(size_t seeded) {
    return P().Text("SELECT COALESCE((SELECT identifier FROM email WHERE instr(message_id, '" + message_ids_[seeded] +
                    "') > 0 AND unique_identifier != '' LIMIT 1), '')");
  }

  inline static std::vector<std::string> message_ids_;
  inline static std::vector<int64_t> accounts_;
};

TEST_F(ReplacedDraftTest, OnlyADraftOfTheFormsAccountIsReplaced) {
  struct Case {
    size_t seeded;  // index into kSeeded
    bool save;      // the form is saved as a draft rather than sent
  };
  const Case refused[] = {{0, false}, {1, false}, {1, true}, {3, false}, {3, true}};
  for (size_t i = 0; i < std::size(kSeeded); ++i) {
    ASSERT_TRUE(P().WaitUntil([&] { return !Stored(i).empty(); }, 90s)) << kSeeded[i].subject;
  }
  const std::string account = std::to_string(accounts_[0]);
  for (const auto& c : refused) {
    const Seeded& s = kSeeded[c.seeded];
    SCOPED_TRACE(std::string(s.subject) + (c.save ? ", saved" : ", sent"));
    const std::string id = Identifier(c.seeded);
    const std::string subject = std::string("Naming ") + s.subject + (c.save ? " (saved)" : " (sent)");
    Fields form{{"to", MailProgram::Address("b")}, {"subject", subject}, {"content", "<p>x</p>"},
                {"email_account_id", account}, {"draft_email_id", id}};
    if (c.save) form.emplace_back("is_draft", "1");
    HttpAnswer a = P().Call("POST", "/api/emails/send", Form(form));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("is not a draft of this account"), std::string::npos) << a.body;
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE subject = '" + subject + "'"), 0) << "nothing was stored";
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + id + "'"), 1) << "the message stays";
  }

  // The form's own draft is replaced: the send is taken, and the draft leaves the server.
  const std::string own = Identifier(2);
  HttpAnswer sent = P().Call("POST", "/api/emails/send",
                             Form({{"to", MailProgram::Address("b")}, {"subject", "The draft sent"}, {"content", "<p>x</p>"},
                                   {"email_account_id", account}, {"draft_email_id", own}}));
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "Drafts", message_ids_[2]) == 0; }, 60s));
  EXPECT_TRUE(P().WaitUntil(
      [&] { return P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + own + "'") == 0; }, 30s));

  // Whatever the sends did meanwhile, the messages named by refused forms are still on the server.
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(P().CountOnServer(kSeeded[i].user, kSeeded[i].folder, message_ids_[i]), 1) << kSeeded[i].subject;
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE instr(message_id, '" + message_ids_[i] + "') > 0"), 1)
        << kSeeded[i].subject;
  }
}

}  // namespace
}  // namespace kez::testing
