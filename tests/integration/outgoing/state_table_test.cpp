// The outbox state table on a real SQLite file: every job against every (Status, State), and
// the failures that stop a delivery before the SMTP server is reached. No mail server runs:
// a job whose guard lets it through fails at the login (a closed port), one that is refused
// succeeds without work.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/outgoing/outgoing_fixture.h"
#include "outgoing/outbox.h"

namespace kez::outgoing {
namespace {

using testing::kUser;
using testing::OutgoingStore;
using testing::QueuedJob;

class StateTableTest : public OutgoingStore {
 protected:
  store::KezEmail Stored(const store::EmailAccount& account, bool draft = false) {
    SendEmailRequest req;
    req.To = "bob@example.org";
    req.IsDraft = draft;
    mime::Message m = mime::NewMixedMessage();
    m.Subject = "Hi";
    m.Body = "<p>Hi</p>";
    m.From = {"Ann", account.EmailAccountEmail};
    m.To = {"bob@example.org"};
    m.MessageId = "m" + std::to_string(++n_) + "@example.org";
    auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
    EXPECT_TRUE(stored);
    return *stored;
  }
  void SetState(int64_t email_id, const std::string& status, const std::string& state) {
    ASSERT_TRUE(db::Exec("UPDATE email_meta SET status = ?, state = ? WHERE email_id = ?",
                         {db::V(status), db::V(state), db::V(email_id)}));
  }
  int n_ = 0;
};

TEST_F(StateTableTest, EveryJobAgainstEveryState) {
  auto account = Account({});
  enum Outcome { Refused, Works, PossiblySent };
  struct Case {
    std::string status, state;
    Outcome delivery;
    Outcome copy;
  };
  const Case cases[] = {
      {"upload", "start", Works, Works},      {"upload", "kezapi", Works, Works},
      {"upload", "sending", PossiblySent, Works}, {"upload", "smtp", Refused, Works},
      {"upload", "imap", Refused, Refused},   {"imap", "start", Refused, Refused},
      {"imap", "smtp", Refused, Refused},     {"imap", "imap", Refused, Refused},
  };
  for (const auto& c : cases) {
    for (const std::string job : {"deliver", "copy"}) {
      SCOPED_TRACE(job + " in " + c.status + "/" + c.state);
      rec_.events.clear();
      rec_.jobs.clear();
      auto email = Stored(account);
      SetState(email.Id, c.status, c.state);
      const Outcome want = job == "deliver" ? c.delivery : c.copy;
      Status st = job == "deliver" ? SendEmailFromDraft(email.Id, true) : CopyToImapFromDraft(email.Id, "sent", true);
      auto meta = Meta(email.Id);
      switch (want) {
        case Refused:
          EXPECT_TRUE(st) << st.error().message;
          EXPECT_EQ(meta.Status + "/" + meta.State, c.status + "/" + c.state);
          EXPECT_TRUE(rec_.jobs.empty());
          EXPECT_TRUE(rec_.events.empty());
          break;
        case Works:
          // Let through: it goes on to the server, which is not there.
          EXPECT_FALSE(st);
          EXPECT_EQ(meta.Status + "/" + meta.State, c.status + "/" + c.state);
          break;
        case PossiblySent:
          // An attempt ended while the server had the message: never sent a second time.
          EXPECT_TRUE(st);
          EXPECT_EQ(meta.Status + "/" + meta.State, "upload/smtp");
          EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"EMAIL_SENT"});
          ASSERT_EQ(rec_.jobs.size(), 1u);
          EXPECT_EQ(rec_.jobs.front().topic, "copy");
          EXPECT_EQ(rec_.jobs.front().folder, "sent");
          break;
      }
    }
  }
}

TEST_F(StateTableTest, StateMovesAreCompareAndSet) {
  auto account = Account({});
  auto email = Stored(account);
  auto meta = Meta(email.Id);
  struct Case {
    OutboxState from, to;
    bool moved;
    std::string after;
  };
  const Case cases[] = {
      {{"upload", "start"}, {"upload", "sending"}, true, "upload/sending"},
      {{"upload", "start"}, {"upload", "smtp"}, false, "upload/sending"},
      {{"upload", "sending"}, {"upload", "smtp"}, true, "upload/smtp"},
      {{"upload", "sending"}, {"upload", "start"}, false, "upload/smtp"},
      {{"upload", "smtp"}, {"imap", "imap"}, true, "imap/imap"},
  };
  for (const auto& c : cases) {
    auto moved = CompareAndSetOutboxState(meta.Id, c.from, c.to);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, c.moved);
    auto now = Meta(email.Id);
    EXPECT_EQ(now.Status + "/" + now.State, c.after);
    EXPECT_EQ(now.RequestDataFilePath, meta.RequestDataFilePath) << "only the state columns are written";
    EXPECT_EQ(now.EmailType, meta.EmailType);
  }
}

// Each failure first as an earlier attempt, then as the last one: the last attempt of a record
// that is there to be sent ends the send whatever stopped it, tells the user once and leaves the
// Drafts copy; a record that is gone, or whose owner has logged out, is no failed send.
TEST_F(StateTableTest, FailuresBeforeTheServer) {
  struct Case {
    std::string name;
    std::function<void(const store::EmailAccount&, const store::KezEmail&)> arrange;
    std::string error;
    std::vector<std::string> events;  // of the earlier attempt
    bool ends_send;                   // the last attempt marks the record and leaves its Drafts copy
  };
  const Case cases[] = {
      {"no meta row",
       [](auto&, auto& e) { ASSERT_TRUE(db::Exec("DELETE FROM email_meta WHERE email_id = ?", {db::V(e.Id)})); },
       "kez email meta not found.", {}, false},
      {"no content row",
       [](auto&, auto& e) { ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = ?", {db::V(e.MessageId)})); },
       "kez email data not found.", {}, true},
      {"settings not authenticated",
       [](auto& a, auto&) {
         ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 0 WHERE email_account_id = ?", {db::V(a.Id)}));
       },
       "Invalid Email Settings", {}, true},
      {"no stored login of the owner",
       [](auto&, auto&) { ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens")); },
       "no stored login of the message's owner", {}, false},
      {"account of another user",
       [](auto& a, auto&) {
         ASSERT_TRUE(db::Exec("UPDATE email_account SET email_account_kez_user_id = ? WHERE id = ?", {db::V(kUser + 1), db::V(a.Id)}));
       },
       "Email Account not found.", {}, true},
      {"server unreachable: a send failure, the account stays authenticated", [](auto&, auto&) {}, "",
       {"EMAIL_SEND_FAILED"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email_account"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings"));
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_meta"));
    LogIn(kUser);
    rec_.events.clear();
    rec_.jobs.clear();
    auto account = Account({});
    auto email = Stored(account);
    c.arrange(account, email);
    auto drafts_copies = [&] {
      return std::count_if(rec_.jobs.begin(), rec_.jobs.end(), [&](const QueuedJob& j) {
        return j.topic == "copy" && j.email_id == email.Id && j.folder == "draft" && j.update_status == 0;
      });
    };
    auto marked = [&] {
      auto meta = store::GetKezEmailMetaByEmailId(email.Id);
      return meta && meta->SendFailed == 1;
    };
    for (bool last : {false, true}) {
      SCOPED_TRACE(last ? "last attempt" : "earlier attempt");
      rec_.events.clear();
      Status st = SendEmailFromDraft(email.Id, last);
      ASSERT_FALSE(st);
      if (!c.error.empty()) {
        EXPECT_EQ(st.error().message, c.error);
      }
      const bool ended = last && c.ends_send;
      std::vector<std::string> want = c.events;
      if (ended && want.empty()) want.push_back("EMAIL_SEND_FAILED");
      EXPECT_EQ(rec_.EventNames(), want) << "told once per attempt";
      EXPECT_EQ(marked(), ended);
      EXPECT_EQ(drafts_copies(), ended ? 1 : 0);
    }
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (settings && c.name.starts_with("server")) {
      EXPECT_EQ(settings->IsAuthenticated, 1);
    }
    if (auto meta = store::GetKezEmailMetaByEmailId(email.Id)) {
      EXPECT_EQ(meta->State, "start");
    }
    if (c.ends_send) {
      // Failed for good: neither a later attempt nor the sweep takes it up again; the sweep
      // only asks once more for its Drafts copy, which is made until done.
      rec_.events.clear();
      rec_.jobs.clear();
      ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
      LogIn(kUser);
      EXPECT_TRUE(SendEmailFromDraft(email.Id, true));
      EXPECT_TRUE(rec_.events.empty());
      auto swept = SweepOutbox(kUser);
      ASSERT_TRUE(swept);
      EXPECT_EQ(*swept, 0);
      EXPECT_EQ(drafts_copies(), 1);
      EXPECT_EQ(rec_.jobs.size(), 1u) << "no delivery";
    }
  }
}

TEST_F(StateTableTest, SweepQueuesTheNextJobOfUnfinishedRecords) {
  auto account = Account({});
  struct Case {
    std::string status, state, type;
    std::string job;  // "" for none
    std::string folder;
    bool failed = false;    // the send failed for good
    bool draft = false;     // a saved draft
    bool used_up = false;   // its delivery job used up its attempts (an earlier version's)
  };
  const Case cases[] = {
      {"upload", "start", kTypeRegular, "deliver", ""},
      {"upload", "sending", kTypeRegular, "deliver", ""},
      {"upload", "kezapi", kTypeKezApiEncrypted, "deliver", ""},
      {"upload", "start", kTypeKezApiEncrypted, "upload", ""},
      {"upload", "smtp", kTypeRegular, "copy", "sent"},
      {"imap", "imap", kTypeRegular, "", ""},
      // A send failed for good is not delivered; its Drafts copy is asked for until made.
      {"upload", "start", kTypeRegular, "copy", "draft", true},
      {"upload", "kezapi", kTypeKezApiEncrypted, "copy", "draft", true},
      {"upload", "start", kTypeKezApiEncrypted, "copy", "draft", true},
      // A send whose attempts are used up waits for its user; a saved draft is filed all the same.
      {"upload", "start", kTypeRegular, "copy", "draft", false, false, true},
      {"upload", "start", kTypeRegular, "deliver", "", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.state + " " + c.type + (c.failed ? " failed for good" : "") +
                 (c.draft ? " draft" : "") + (c.used_up ? " attempts used up" : ""));
    ASSERT_TRUE(db::Exec("DELETE FROM email_meta"));
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    rec_.jobs.clear();
    auto email = Stored(account, c.draft);
    if (c.used_up) {
      jobs::Task spent;
      spent.Topic = "UploadedEmailsTask";
      spent.Input = "{\"EmailId\":" + std::to_string(email.Id) + "}";
      spent.Status = "failed";
      jobs::TaskQueue queue;
      ASSERT_TRUE(queue.Publish(spent));
    }
    SetState(email.Id, c.status, c.state);
    if (c.failed) {
      auto marked = MarkSendFailed(Meta(email.Id).Id);
      ASSERT_TRUE(marked);
      ASSERT_TRUE(*marked);
    }
    ASSERT_TRUE(db::Exec("UPDATE email_meta SET email_type = ? WHERE email_id = ?", {db::V(c.type), db::V(email.Id)}));
    auto n = SweepOutbox(kUser);
    ASSERT_TRUE(n);
    auto other = SweepOutbox(kUser + 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 0) << "another user's sweep leaves the record alone";
    if (c.job.empty()) {
      EXPECT_EQ(*n, 0);
      EXPECT_TRUE(rec_.jobs.empty());
      continue;
    }
    ASSERT_EQ(rec_.jobs.size(), 1u);
    EXPECT_EQ(rec_.jobs.front().topic, c.job);
    EXPECT_EQ(rec_.jobs.front().email_id, email.Id);
    EXPECT_EQ(rec_.jobs.front().folder, c.folder);
  }
}

}  // namespace
}  // namespace kez::outgoing
