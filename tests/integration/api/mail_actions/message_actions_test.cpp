// The message and conversation handlers against a real mail account (Dovecot, set up through
// the REST API): reading messages, each message action and each conversation action, seen both
// in the answer and on the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <set>

#include "../mail_program.h"
#include "gpg_fixture.h"

namespace {

using kez::testing::GpgFixture;
using kez::testing::HttpAnswer;
using kez::testing::kKeyPassphrase;
using kez::testing::Shell;
using kez::testing::MailProgram;
using nlohmann::json;

// Subjects of the seeded messages; each action works on its own.
const std::vector<std::string> kSubjects = {
    "M-plain", "M-read",   "M-flag",     "M-move",   "M-spam",  "M-archive", "M-delete",
    "M-conv",  "C-read",   "C-flag",     "C-move",   "C-spam",  "C-archive", "C-delete", "C-notspam",
};

std::string HtmlWithInlineImage() {
  return "From: x@other.test\r\nTo: a@mail.test\r\nSubject: M-html\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
         "Message-ID: <html-inline@mail.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<html><body><p>Logo below</p><img src=\"cid:logo@mail.test\"></body></html>\r\n"
         "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@mail.test>\r\nContent-Disposition: inline; "
         "filename=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\r\n"
         "--rel--\r\n";
}

// One program and one mail account serve the whole suite, so a message moved or flagged by one
// test stays that way for the next. The actions therefore work on separate subjects from
// kSubjects, and a new action needs a new subject.
class MessageActionsTest : public kez::testing::ProgramSuite<MessageActionsTest, kez::testing::MailProgram> {
 public:
  // The suite's own start (read by ProgramSuite).
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }

 protected:
  // The mailboxes are filled before the account is added, so the program's first download finds
  // the messages waiting. A failure here is written to start_error_ and ends the setup early.
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    for (const auto& s : kSubjects) {
      if (!program_->Seed("a", "INBOX", MailProgram::Message("x@other.test", "a@mail.test", s, "Body of " + s))) {
        start_error_ = "cannot seed " + s;
        return;
      }
    }
    program_->Seed("a", "INBOX", HtmlWithInlineImage());
    // The key pair has to exist before the encrypted message is built, because gpg encrypts to the
    // public key in this home directory.
    gpg_.Make(program_->Run().Root());
    // Gpg keeps its first failure in gpg_.error and still returns text, so a broken message could
    // be seeded without complaint. The error is read after Seed, on the right of ||, which covers
    // key generation, export and encryption in one check.
    if (!program_->Seed("a", "INBOX", gpg_.EncryptedMessage("M-encrypted", "The hidden words", program_->Run().Root())) ||
        !gpg_.error.empty()) {
      start_error_ = "cannot seed the encrypted message: " + gpg_.error;
      return;
    }
    program_->Seed("a", "Work", MailProgram::Message("x@other.test", "a@mail.test", "W-first", "In Work"));
    // The 15 subjects plus the HTML and the encrypted message make 17 in the inbox. W-first lies
    // in Work and is not counted. A message added to the inbox above must be added to this sum and
    // to the one in the wait below.
    auto added = program_->AddMailAccount("a", "", static_cast<int64_t>(kSubjects.size()) + 2);
    if (!added.error.empty()) {
      start_error_ = added.error;
      return;
    }
    account_ = added.id;
    // Every seeded message of the inbox stored, with its body and server UID.
    const bool stored = program_->WaitUntil(
        [] {
          // A row whose unique_identifier is NULL is left out as well, since NULL <> '' is not
          // true in SQL.
          return program_->Count("SELECT COUNT(*) FROM email WHERE email_account_id = " + std::to_string(account_) +
                                 " AND unique_identifier <> '' AND is_downloaded = 1 AND folder_id = (SELECT id FROM "
                                 "folder WHERE folder_email_account_id = " + std::to_string(account_) +
                                 " AND full_name = 'INBOX')") >= static_cast<int64_t>(kSubjects.size()) + 2;
        });
    if (!stored) start_error_ = "the inbox was not downloaded in time";
  }

  std::string Acc() { return std::to_string(account_); }

  // The identifier of the stored copy of that subject in that folder ("" when none).
  std::string Copy(const std::string& subject, const std::string& folder = "INBOX") {
    // When several rows match, the one with the highest row id wins. A subquery without a row
    // gives NULL, which IFNULL turns into "". Subject and folder are pasted into the SQL, so they
    // must not hold a single quote.
    return P().Text("SELECT IFNULL((SELECT email.identifier FROM email JOIN folder ON folder.id = email.folder_id "
                    "WHERE email.email_account_id = " + Acc() + " AND folder.full_name = '" + folder +
                    "' AND email.subject = '" + subject + "' ORDER BY email.id DESC LIMIT 1), '')");
  }
  std::string FolderId(const std::string& full_name) {
    // The name is the folder's full name, while the answer is the identifier that the API takes as
    // source, dest or folder.
    return P().Text("SELECT identifier FROM folder WHERE folder_email_account_id = " + Acc() + " AND full_name = '" +
                    full_name + "'");
  }
  std::string Conversation(const std::string& subject) {
    // Two columns share the name conversation_id: in email it holds the conversation's row id, in
    // kez_email_conversations the identifier used in the API's addresses. The folder plays no
    // part, so the conversation is still found after its message has moved.
    return P().Text("SELECT IFNULL((SELECT c.conversation_id FROM kez_email_conversations c JOIN email e ON "
                    "e.conversation_id = c.id WHERE e.email_account_id = " + Acc() + " AND e.subject = '" + subject +
                    "' LIMIT 1), '')");
  }

  // The server's copies of the subject that are not marked deleted: mailbox -> flags.
  std::multimap<std::string, std::set<std::string>> OnServer(const std::string& subject) {
    // Dovecot is asked directly, so a change made in the program's database alone does not pass.
    // The header search matches parts of a subject, so no seeded subject may contain another; the
    // prefixes keep M-spam, C-spam and C-notspam apart.
    const std::string cmd = "doveadm -c '" + P().Dovecot().dir() + "/dovecot.conf' fetch -u a@mail.test 'mailbox flags' "
                            "mailbox '*' header subject '" + subject + "' 2>/dev/null";
    std::string text;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A command that cannot be started looks like a subject with no copies.
    if (!p) return {};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
    std::multimap<std::string, std::set<std::string>> out;
    std::string mailbox;
    size_t at = 0;
    // The fields come in the order requested, so the mailbox line has been read when its flags
    // line arrives. "mailbox: Work" followed by "flags: \Seen" becomes the entry Work -> {\Seen}.
    // Lines of another kind are skipped.
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // A last line without a newline is still handled: end is npos, the line runs to the end of
      // the text, and at becomes text.size(), which ends the loop.
      at = end == std::string::npos ? text.size() : end + 1;
      if (line.starts_with("mailbox: ")) mailbox = line.substr(9);
      if (!line.starts_with("flags:")) continue;
      std::set<std::string> flags;
      // The text is cut right after the colon and split on blanks, so a message without flags
      // gives an empty set and still counts as a copy.
      std::istringstream words(line.substr(6));
      for (std::string w; words >> w;) flags.insert(w);
      // A moved message can linger in its old mailbox marked \Deleted until it is expunged.
      // Counting it would make a finished move look like two copies.
      if (!flags.count("\\Deleted")) out.emplace(mailbox, flags);
    }
    return out;
  }
  // Whether the server holds the subject in exactly that mailbox, with (or without) the flag.
  bool ServerHas(const std::string& subject, const std::string& mailbox, const std::string& flag = "",
                 bool flag_set = true) {
    // The check is repeated because the server may change after the answer has come. Exactly one
    // copy is demanded, so a message found in both INBOX and Work fails the check for Work. With
    // an empty flag, flag_set has no effect; with flag_set false the flag must be absent.
    return P().WaitUntil(
        [&] {
          auto copies = OnServer(subject);
          if (copies.size() != 1 || copies.begin()->first != mailbox) return false;
          return flag.empty() || copies.begin()->second.count(flag) == (flag_set ? 1u : 0u);
        });
  }
  // The stored copy of the subject that a move put into that folder, given the UID the server
  // holds it under there, as the folder's next synchronisation would (the program reloads the
  // source folder of a move, not its target).
  std::string SyncedCopy(const std::string& subject, const std::string& folder) {
    // The lambda writes into id, so after a wait that ran out id is still "", and the caller gets
    // that as the sign of failure.
    std::string id;
    P().WaitUntil(
        [&] {
          id = Copy(subject, folder);
          return !id.empty();
        });
    if (id.empty()) return id;
    // The exit status of the pipeline is that of tail, so a failing doveadm does not show in ok;
    // the empty uid does show it. If several copies match, the last UID printed is taken.
    auto [ok, uid] = Shell("doveadm -c '" + P().Dovecot().dir() + "/dovecot.conf' fetch -u a@mail.test uid mailbox '" +
                           folder + "' header subject '" + subject + "' 2>/dev/null | sed -n 's/^uid: //p' | tail -1");
    // For "57\n" the last character kept is at index 1, so erase(2) leaves "57". For empty output
    // find_last_not_of gives npos, npos + 1 wraps to 0, and erase(0) is harmless.
    uid.erase(uid.find_last_not_of(" \n") + 1);
    if (!ok || uid.empty()) return "";
    // The last condition leaves a UID alone that the program has stored itself in the meantime.
    P().Exec("UPDATE email SET unique_identifier = '" + uid + "' WHERE identifier = '" + id +
             "' AND unique_identifier = ''");
    return id;
  }
  // Suits answers that are arrays of objects, one of which must carry this account's id. The array
  // answers of move, archive and delete hold plain strings, on which value() would throw, so those
  // are compared directly instead.
  bool IsCounts(const HttpAnswer& a) {
    json j = a.Json();
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      if (e.value("email_account_id", int64_t{0}) == account_) return true;
    }
    return false;
  }

  // Both are static because the static suite setup fills them, while gtest builds a new fixture
  // object for every test.
  static int64_t account_;
  static GpgFixture gpg_;
};

int64_t MessageActionsTest::account_ = 0;
GpgFixture MessageActionsTest::gpg_;

TEST_F(MessageActionsTest, ReadsPlainAndHtmlMessagesByIdentifier) {
  HttpAnswer plain = P().Call("GET", "/api/emails/" + Copy("M-plain"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  json email = plain.Json()["email"];
  EXPECT_EQ(email["subject"], "M-plain");
  EXPECT_EQ(email["identifier"], Copy("M-plain"));
  EXPECT_NE(email["detailed_content"].get<std::string>().find("Body of M-plain"), std::string::npos) << plain.body;
  EXPECT_EQ(email["error"], false) << plain.body;
  // Reading does not mark the message read.
  EXPECT_TRUE(ServerHas("M-plain", "INBOX", "\\Seen", false));

  HttpAnswer html = P().Call("GET", "/api/emails/" + Copy("M-html"));
  ASSERT_EQ(html.status, 200) << html.body;
  json view = html.Json()["email"];
  EXPECT_NE(view["detailed_content"].get<std::string>().find("Logo below"), std::string::npos) << html.body;
  bool inline_image = false;
  // One attachment that has both the name and the inline mark is enough. The defaults make an
  // attachment lacking either field count as no match.
  for (const auto& a : view["attachments"]) inline_image |= a.value("filename", "") == "logo.png" && a.value("inline", 0) != 0;
  EXPECT_TRUE(inline_image) << html.body;
}

// An encrypted message opens with the right passphrase only; a typed one (right or wrong) is
// remembered and used by the next read without one.
TEST_F(MessageActionsTest, ReadsAnEncryptedMessageWithTheTypedOrRememberedPassphrase) {
  const std::string id = Copy("M-encrypted");
  // With an empty identifier the requests below would address a different path, so the test stops
  // here.
  ASSERT_FALSE(id.empty());
  // Without a private key the view says so.
  HttpAnswer no_key = P().Call("GET", "/api/emails/" + id + "?passphrase=anything");
  ASSERT_EQ(no_key.status, 200) << no_key.body;
  EXPECT_EQ(no_key.Json()["email"]["error"], "Could not decrypt email") << no_key.body;
  EXPECT_EQ(no_key.Json()["email"]["no_privateKey"], true) << no_key.body;

  // The key stays in the program from here on, which is why the read without a key had to come
  // first. curl exits 0 on an HTTP error status too, so imported only tells that the request ran,
  // and the printed status code is checked separately.
  auto [imported, answer] = Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                                  std::string(kez::testing::kClientToken) + "' -F 'pgp_file=@" + gpg_.secret_file +
                                  "' -F 'passphrase=" + kKeyPassphrase + "' 'http://127.0.0.1:59269/api/keys'");
  ASSERT_TRUE(imported);
  ASSERT_EQ(answer, "201");
  P().Exec("UPDATE account_settings SET remember_passphrase_duration = 'reboot' WHERE kez_account_id = 7");

  struct Step {
    std::string passphrase;  // typed; "" reads the remembered one
    bool opens;
  };
  // The order matters, since a step without a passphrase reads what the step before it left
  // behind. The second step would stay closed even if nothing had been remembered; it is the wait
  // after the first step that shows the wrong passphrase was saved.
  const std::vector<Step> steps = {
      {"Wrong-Pass-1", false},
      {"", false},  // the wrong one was remembered all the same
      {kKeyPassphrase, true},
      {"", true},  // now the right one is remembered
  };
  auto stored = [&] { return P().Text("SELECT IFNULL(encrypted_passphrase, '') FROM account_settings WHERE kez_account_id = 7"); };
  // Saves into the session are counted by their log lines. Searching on from at + 1 steps past the
  // match just found; from at itself the loop would never end.
  auto session_saves = [&] {
    const std::string log = P().Run().Log();
    size_t n = 0;
    for (size_t at = log.find("SavePassphraseInSession.Exec"); at != std::string::npos;
         at = log.find("SavePassphraseInSession.Exec", at + 1))
      ++n;
    return n;
  };
  for (const auto& step : steps) {
    // Both values are taken before the request, because the remembering task may finish before the
    // answer is back and the change would then go unnoticed.
    const std::string stored_before = stored();
    const size_t saves_before = session_saves();
    HttpAnswer a = P().Call("GET", "/api/emails/" + id + (step.passphrase.empty() ? "" : "?passphrase=" + step.passphrase));
    ASSERT_EQ(a.status, 200) << step.passphrase;
    json email = a.Json()["email"];
    // These two fields are the same in all four steps. Whether the message opened shows in error
    // and in the content.
    EXPECT_EQ(email["is_locked"], 1) << a.body;
    EXPECT_EQ(email["no_privateKey"], false) << a.body;
    if (step.opens) {
      EXPECT_EQ(email["error"], false) << a.body;
      EXPECT_NE(email["detailed_content"].get<std::string>().find("The hidden words"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(email["error"], "Could not decrypt email") << a.body;
      EXPECT_EQ(email["detailed_content"].get<std::string>().find("The hidden words"), std::string::npos) << a.body;
    }
    // The remembering task runs beside the answer; the next step needs its result (the settings
    // first, the session right after).
    if (!step.passphrase.empty()) {
      EXPECT_TRUE(P().WaitUntil([&] { return stored() != stored_before && session_saves() > saves_before; }))
          << step.passphrase;
    }
  }
  // The right passphrase has travelled in the key upload and in a query string by now, and neither
  // may have left it in the log.
  EXPECT_EQ(P().Run().Log().find(kKeyPassphrase), std::string::npos);
}

TEST_F(MessageActionsTest, EachMessageActionIsSeenOnTheServerAndInTheAnswer) {
  const std::string inbox = FolderId("INBOX"), work = FolderId("Work");
  ASSERT_FALSE(inbox.empty());
  ASSERT_FALSE(work.empty());
  auto put = [&](const std::string& action, const std::string& query) {
    return P().Call("PUT", "/api/emails/" + action + "?email_account_id=" + Acc() + "&" + query);
  };

  const std::string read = Copy("M-read");
  // The flag is set and seen on the server before it is taken away. Without that first check, the
  // later check for its absence would also pass if neither request had done anything.
  EXPECT_TRUE(IsCounts(put("read", "id=" + read)));
  EXPECT_TRUE(ServerHas("M-read", "INBOX", "\\Seen", true));
  EXPECT_TRUE(IsCounts(put("unread", "id=" + read)));
  EXPECT_TRUE(ServerHas("M-read", "INBOX", "\\Seen", false));

  const std::string flag = Copy("M-flag");
  EXPECT_TRUE(IsCounts(put("flag", "id=" + flag)));
  EXPECT_TRUE(ServerHas("M-flag", "INBOX", "\\Flagged", true));
  EXPECT_TRUE(IsCounts(put("unflag", "id=" + flag)));
  EXPECT_TRUE(ServerHas("M-flag", "INBOX", "\\Flagged", false));

  const std::string move = Copy("M-move");
  HttpAnswer moved = put("move", "id=" + move + "&source=" + inbox + "&dest=" + work);
  EXPECT_EQ(moved.Json(), json::array({move})) << moved.body;
  EXPECT_TRUE(ServerHas("M-move", "Work"));
  // Copy does not wait, so the program must have stored the row in Work by the time the server
  // shows the move.
  EXPECT_FALSE(Copy("M-move", "Work").empty());

  HttpAnswer spam = put("report_spam", "id=" + Copy("M-spam") + "&source=" + inbox);
  EXPECT_EQ(spam.Json(), "success") << spam.body;
  EXPECT_TRUE(ServerHas("M-spam", "Junk"));
  // Back out of the spam folder into the inbox once the moved copy has its UID there ("source"
  // is not read).
  const std::string junk_copy = SyncedCopy("M-spam", "Junk");
  ASSERT_FALSE(junk_copy.empty());
  HttpAnswer not_spam = put("not_spam", "id=" + junk_copy + "&source=" + work);
  EXPECT_EQ(not_spam.Json(), "success") << not_spam.body;
  EXPECT_TRUE(ServerHas("M-spam", "INBOX"));

  const std::string archive = Copy("M-archive");
  HttpAnswer archived = put("archive", "id=" + archive);
  EXPECT_EQ(archived.Json(), json::array({archive})) << archived.body;
  EXPECT_TRUE(ServerHas("M-archive", "Archive"));
  // The row is gone under its old identifier; a copy stored for the Archive folder is not checked
  // here.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email WHERE identifier = '" + archive + "'"), 0);

  const std::string del = Copy("M-delete");
  HttpAnswer deleted = P().Call("DELETE", "/api/emails/" + del + "?email_account_id=" + Acc());
  EXPECT_EQ(deleted.Json(), json::array({del})) << deleted.body;
  EXPECT_TRUE(ServerHas("M-delete", "Trash"));
  EXPECT_FALSE(Copy("M-delete", "Trash").empty());

  // One message of a conversation: the answer shows its copy in the trash.
  HttpAnswer from_conv = P().Call("DELETE", "/api/conversations/emails/" + Copy("M-conv") + "?email_account_id=" + Acc());
  ASSERT_EQ(from_conv.status, 200) << from_conv.body;
  json trashed = from_conv.Json();
  ASSERT_TRUE(trashed.contains("email")) << from_conv.body;
  // The identifier must be that of the copy in Trash, not the inbox one sent in the request.
  EXPECT_EQ(trashed["email"]["identifier"], Copy("M-conv", "Trash")) << from_conv.body;
  EXPECT_TRUE(ServerHas("M-conv", "Trash"));
  // From the trash it is deleted for good: {} and nothing left on the server.
  const std::string in_trash = SyncedCopy("M-conv", "Trash");
  ASSERT_FALSE(in_trash.empty());
  HttpAnswer for_good = P().Call("DELETE", "/api/conversations/emails/" + in_trash + "?email_account_id=" + Acc());
  EXPECT_EQ(for_good.status, 200) << for_good.body;
  EXPECT_EQ(for_good.Json(), json::object()) << for_good.body;
  // ServerHas demands exactly one copy and so cannot express that none is left.
  EXPECT_TRUE(P().WaitUntil([&] { return OnServer("M-conv").empty(); }));

  // The diagnostic search reads the inbox and changes nothing.
  const std::string total = "total mails";
  // The log's length before the request is where the search below starts, so an earlier line with
  // the same words does not count.
  const auto before = P().Run().Log().size();
  HttpAnswer search = P().Call("GET", "/api/emails/search?email_account_id=" + Acc());
  EXPECT_EQ(search.Json(), "search") << search.body;
  EXPECT_NE(P().Run().Log().find(total, before), std::string::npos);
}

TEST_F(MessageActionsTest, ConversationViewAndActions) {
  const std::string inbox = FolderId("INBOX"), work = FolderId("Work");
  const std::string conv = Conversation("C-read");
  ASSERT_FALSE(conv.empty());
  HttpAnswer shown = P().Call("GET", "/api/conversations/" + conv + "?email_account_id=" + Acc() + "&folder=" + inbox);
  ASSERT_EQ(shown.status, 200) << shown.body;
  json detail = shown.Json()["conversation"];
  EXPECT_EQ(detail["identifier"], conv) << shown.body;
  ASSERT_TRUE(detail["emails"].is_array()) << shown.body;
  ASSERT_EQ(detail["emails"].size(), 1u) << shown.body;
  EXPECT_EQ(detail["emails"][0]["subject"], "C-read");
  // Opening the conversation marks its newest message read in the background.
  EXPECT_TRUE(ServerHas("C-read", "INBOX", "\\Seen", true));

  auto put = [&](const std::string& action, const std::string& query) {
    return P().Call("PUT", "/api/conversations/" + action + "?email_account_id=" + Acc() + "&" + query);
  };
  // The check above has already waited for the background marking. Sent sooner, this unread could
  // be overtaken by it and the message would end up read again. That is also why unread comes
  // before read here.
  EXPECT_TRUE(IsCounts(put("unread", "id=" + conv)));
  EXPECT_TRUE(ServerHas("C-read", "INBOX", "\\Seen", false));
  EXPECT_TRUE(IsCounts(put("read", "id=" + conv)));
  EXPECT_TRUE(ServerHas("C-read", "INBOX", "\\Seen", true));

  const std::string flag = Conversation("C-flag");
  EXPECT_TRUE(IsCounts(put("flag", "id=" + flag)));
  EXPECT_TRUE(ServerHas("C-flag", "INBOX", "\\Flagged", true));
  EXPECT_TRUE(IsCounts(put("unflag", "id=" + flag)));
  EXPECT_TRUE(ServerHas("C-flag", "INBOX", "\\Flagged", false));

  // Moving a conversation answers with counts, whereas moving a single message answers with the
  // list of moved identifiers.
  EXPECT_TRUE(IsCounts(put("move", "id=" + Conversation("C-move") + "&source=" + inbox + "&dest=" + work)));
  EXPECT_TRUE(ServerHas("C-move", "Work"));

  HttpAnswer spam = put("report_spam", "id=" + Conversation("C-spam") + "&source=" + inbox);
  EXPECT_EQ(spam.Json(), "success") << spam.body;
  EXPECT_TRUE(ServerHas("C-spam", "Junk"));
  // A conversation whose message lies in the spam folder (put there as a message, whose copy
  // gets its UID there) goes back to the inbox.
  EXPECT_EQ(P().Call("PUT", "/api/emails/report_spam?email_account_id=" + Acc() + "&id=" + Copy("C-notspam") +
                                "&source=" + inbox).Json(), "success");
  ASSERT_FALSE(SyncedCopy("C-notspam", "Junk").empty());
  // The conversation is looked up only now, with its message already in Junk; this works because
  // Conversation does not filter by folder.
  HttpAnswer not_spam = put("not_spam", "id=" + Conversation("C-notspam") + "&source=" + work);
  EXPECT_EQ(not_spam.Json(), "success") << not_spam.body;
  EXPECT_TRUE(ServerHas("C-notspam", "INBOX"));

  // The answer is the plain string here, while archiving a single message answers with its
  // identifier in an array.
  HttpAnswer archived = put("archive", "id=" + Conversation("C-archive"));
  EXPECT_EQ(archived.Json(), "success") << archived.body;
  EXPECT_TRUE(ServerHas("C-archive", "Archive"));

  HttpAnswer deleted =
      P().Call("DELETE", "/api/conversations/" + Conversation("C-delete") + "?email_account_id=" + Acc() + "&folder=" + inbox);
  EXPECT_EQ(deleted.Json(), "success") << deleted.body;
  EXPECT_TRUE(ServerHas("C-delete", "Trash"));

  // An unknown conversation is the operation's error, answered with 403.
  HttpAnswer unknown = put("flag", "id=no-such-conversation");
  // The body is a JSON string that must match to the letter, including the program's own wording
  // "does not exists".
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.Json(), "conversation does not exists") << unknown.body;
}

}  // namespace
