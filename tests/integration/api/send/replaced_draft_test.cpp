// The message a compose form names to replace ("draft_email_id") through HTTP against the running
// program with Dovecot and the SMTP test server: a draft of the user is replaced, also one begun
// in the user's other account (removed there); a form naming a received message or one in the
// trash is refused before anything is stored or sent, and the message stays, stored and on the
// server. And the names typed for a draft's recipients, as the server's copy and the reopened
// draft give them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    {"b", "Drafts", "Another draft of the other account"},
};
// Gives b@mail.test a name in the address book before any draft names it.
constexpr const char* kNamedSender = "\"Bert Spam\" <b@mail.test>";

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
    if (!p.Seed("a", "INBOX", MailProgram::Message(kNamedSender, MailProgram::Address("a"), "From Bert", "Hi")))
      start_error_ = "seeding the named sender failed";
    for (const char* name : {"a", "b"}) {
      if (!start_error_.empty()) return;
      auto added = p.AddMailAccount(name, "", name == std::string("a") ? 1 : 0);
      if (!added.error.empty()) start_error_ = std::string(name) + ": " + added.error;
      accounts_.push_back(added.id);
    }
    // The sender's name is in the address book before any form names the address.
    if (start_error_.empty() &&
        !p.WaitUntil([&] { return p.Count("SELECT COUNT(*) FROM email WHERE subject = 'From Bert'") == 1; }))
      start_error_ = "the named sender's message was not stored";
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

TEST_F(ReplacedDraftTest, OnlyADraftOfTheUserIsReplaced) {
  struct Case {
    size_t seeded;  // index into kSeeded
    bool save;      // the form is saved as a draft rather than sent
    bool taken;     // a draft of the user: the form goes and the draft leaves its account's Drafts
  };
  // A draft begun in the user's other account is taken when the form is sent or saved from this one.
  const Case cases[] = {{0, false, false}, {1, false, false}, {1, true, false}, {3, false, true}, {4, true, true}};
  for (size_t i = 0; i < std::size(kSeeded); ++i) {
    ASSERT_TRUE(P().WaitUntil([&] { return !Stored(i).empty(); })) << kSeeded[i].subject;
  }
  const std::string account = std::to_string(accounts_[0]);
  for (const auto& c : cases) {
    const Seeded& s = kSeeded[c.seeded];
    SCOPED_TRACE(std::string(s.subject) + (c.save ? ", saved" : ", sent"));
    const std::string id = Identifier(c.seeded);
    const std::string subject = std::string("Naming ") + s.subject + (c.save ? " (saved)" : " (sent)");
    Fields form{{"to", MailProgram::Address("b")}, {"subject", subject}, {"content", "<p>x</p>"},
                {"email_account_id", account}, {"draft_email_id", id}};
    if (c.save) form.emplace_back("is_draft", "1");
    HttpAnswer a = P().Call("POST", "/api/emails/send", Form(form));
    if (!c.taken) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_NE(a.body.find("is not a draft of this account"), std::string::npos) << a.body;
      EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE subject = '" + subject + "'"), 0) << "nothing was stored";
      EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + id + "'"), 1) << "the message stays";
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_TRUE(P().WaitUntil([&] { return P().CountOnServer(s.user, s.folder, message_ids_[c.seeded]) == 0; }));
    EXPECT_TRUE(P().WaitUntil(
        [&] { return P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + id + "'") == 0; }));
    const std::string folder = c.save ? "Drafts" : "Sent";
    EXPECT_TRUE(P().WaitUntil(
        [&] {
          return P().Count("SELECT COUNT(*) FROM email e JOIN folder f ON f.id = e.folder_id WHERE e.subject = '" +
                           subject + "' AND e.email_account_id = " + account + " AND f.full_name = '" + folder +
                           "' AND e.unique_identifier != ''") == 1;
        }))
        << "the form's message lies in " << folder << " of its own account";
  }

  // The form's own draft is replaced: the send is taken, and the draft leaves the server.
  const std::string own = Identifier(2);
  HttpAnswer sent = P().Call("POST", "/api/emails/send",
                             Form({{"to", MailProgram::Address("b")}, {"subject", "The draft sent"}, {"content", "<p>x</p>"},
                                   {"email_account_id", account}, {"draft_email_id", own}}));
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "Drafts", message_ids_[2]) == 0; }));
  EXPECT_TRUE(P().WaitUntil(
      [&] { return P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + own + "'") == 0; }));

  // Whatever the sends did meanwhile, the messages named by refused forms are still on the server.
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(P().CountOnServer(kSeeded[i].user, kSeeded[i].folder, message_ids_[i]), 1) << kSeeded[i].subject;
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE instr(message_id, '" + message_ids_[i] + "') > 0"), 1)
        << kSeeded[i].subject;
  }
}

// The mailboxes of the To header of a message as Python's standard e-mail parser reads them:
// "name|address" each, an empty name for a bare address.
std::vector<std::string> StandardParserTo(const std::filesystem::path& scratch, const std::string& rfc822) {
  const auto message = scratch / "parsed.eml";
  const auto script = scratch / "parse_to.py";
  std::ofstream(message, std::ios::binary) << rfc822;
  std::ofstream(script) << "import sys, email, email.policy\n"
                           "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
                           "for a in m['To'].addresses:\n"
                           "    print(a.display_name + '|' + a.addr_spec)\n";
  std::vector<std::string> out;
  FILE* p = ::popen(("python3 '" + script.string() + "' '" + message.string() + "'").c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  ::pclose(p);
  return out;
}

// Each draft keeps the names typed for its recipients, in the server's copy as a standard parser
// reads it and in the reopened draft: whatever name the address book holds for the address (the
// sender of a received message) or an earlier draft gave it. A bare address stays bare, and a
// quoted name with a comma stays one mailbox. The address book keeps its name.
TEST_F(ReplacedDraftTest, DraftsKeepTheNamesTypedForTheirRecipients) {
  struct Case {
    const char* subject;
    const char* to;                     // as typed
    std::vector<std::string> server;    // "name|address" as a standard parser reads the copy's To
    std::vector<std::string> reopened;  // "name|address" of the reopened draft's To recipients
  };
  const Case cases[] = {
      {"Typed name", "Jürgen Bär <b@mail.test>", {"Jürgen Bär|b@mail.test"}, {"Jürgen Bär|b@mail.test"}},
      {"Bare after another name", "b@mail.test", {"|b@mail.test"}, {"b@mail.test|b@mail.test"}},
      {"Quoted comma",
       "\"Bär, Jürgen\" <b@mail.test>,carl@else.test",
       {"Bär, Jürgen|b@mail.test", "|carl@else.test"},
       {"Bär, Jürgen|b@mail.test", "carl@else.test|carl@else.test"}},
  };
  const std::string account = std::to_string(accounts_[0]);
  ASSERT_EQ(P().Text("SELECT email_user_personal_string FROM email_user WHERE email_user_email_address = "
                     "'b@mail.test'"),
            "Bert Spam");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    HttpAnswer saved = P().Call("POST", "/api/emails/send",
                                Form({{"is_draft", "1"}, {"to", c.to}, {"subject", c.subject},
                                      {"content", "<p>later</p>"}, {"email_account_id", account}}));
    ASSERT_EQ(saved.status, 201) << saved.body;
    const std::string where = "subject = '" + std::string(c.subject) + "'";
    const std::string message_id = P().Text("SELECT COALESCE(MAX(message_id), '') FROM email WHERE " + where);
    ASSERT_FALSE(message_id.empty());
    ASSERT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "Drafts", message_id) == 1; }));
    EXPECT_EQ(StandardParserTo(P().Run().Root(), P().TextOnServer("a", "Drafts", message_id)), c.server);

    const std::string id = P().Text("SELECT COALESCE(MAX(identifier), '') FROM email WHERE " + where);
    HttpAnswer opened = P().Call("GET", "/api/emails/" + id);
    ASSERT_EQ(opened.status, 200) << opened.body;
    std::vector<std::string> reopened;
    const nlohmann::json view = opened.Json();
    for (const auto& r : view["email"]["recipients"]) {
      if (r["recipient_type"] == "To")
        reopened.push_back(r["email_user_personal_string"].get<std::string>() + "|" +
                           r["email_address"].get<std::string>());
    }
    EXPECT_EQ(reopened, c.reopened) << opened.body;
  }
  EXPECT_EQ(P().Text("SELECT email_user_personal_string FROM email_user WHERE email_user_email_address = "
                     "'b@mail.test'"),
            "Bert Spam");
}

}  // namespace
}  // namespace kez::testing
