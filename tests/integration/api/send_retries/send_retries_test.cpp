// Failed deliveries through the running program, waiting out the send's real attempts: refused, or
// the SMTP server unreachable behind a gate, each with its copy in the server's Drafts folder; and
// the server back before the last attempt. A program of their own: their retries' pauses take most
// of the send tests' time.
#include "../send/send_suite.h"

namespace kez::testing {
namespace {

// A send that fails on every attempt, whether the server refuses the message or cannot be
// reached at all, is reported each time, stays a local draft and leaves exactly one copy, with
// its attachment, in the server's Drafts folder; sent again by the user, that copy goes.
TEST_F(SendTest, SendFailingForGoodLeavesOneCopyInServerDrafts) {
  struct Case {
    const char* subject;
    const char* to;
    bool unreachable;  // the gate refuses every connection of the delivery
  };
  const std::vector<Case> cases = {
      {"Bounced", "reject@else.test", false},
      {"Gated", "b@mail.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    ASSERT_TRUE(OutgoingQuiet());
    const std::string note = std::string("notes kept with ") + c.subject;
    const std::string upload = Upload("notes.txt", note);
    ASSERT_FALSE(upload.empty());
    const size_t mark = Mark();
    // The send's own login check goes through; every delivery attempt after it is refused.
    if (c.unreachable) gate_->ShutAfter(1);
    HttpAnswer a = Send({{"to", c.to}, {"subject", c.subject}, {"content", "<p>x</p>"}, {"attachments", upload}});
    ASSERT_EQ(a.status, 201) << a.body;  // stored and queued; delivery comes later
    const std::string id = IdentifierOf(c.subject);
    const int64_t row = Count("SELECT id FROM email WHERE identifier = '" + id + "'");
    const std::string message_id = P().Text("SELECT message_id FROM email WHERE identifier = '" + id + "'");

    ASSERT_TRUE(P().WaitUntil([&] { return Jobs("UploadedEmailsTask", row, "failed") == 1; }));
    auto failures = [&] {
      auto types = TypesFor(Events(mark), id);
      return std::count(types.begin(), types.end(), "EMAIL_SEND_FAILED");
    };
    EXPECT_TRUE(P().WaitUntil([&] { return failures() == 3; })) << failures();
    ASSERT_TRUE(P().WaitUntil([&] { return Jobs("CopyToImapFolderTask", row, "success") == 1; }));
    EXPECT_EQ(P().CountOnServer("a", "Drafts", message_id), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE topic = 'CopyToImapFolderTask' AND json_extract(input, "
                    "'$.EmailId') = " + std::to_string(row)),
              1);
    const std::string copy = P().TextOnServer("a", "Drafts", message_id);
    EXPECT_NE(copy.find("name=\"notes.txt\""), std::string::npos) << copy;
    EXPECT_NE(copy.find(Base64Encode(note)), std::string::npos) << copy;
    auto types = TypesFor(Events(mark), id);
    EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SENT"), 0);
    EXPECT_TRUE(Delivered(c.subject).empty());
    // The message stays this program's draft, unfinished, in Drafts only.
    EXPECT_EQ(FolderCount("drafts", c.subject), 1);
    EXPECT_EQ(FolderCount("sent", c.subject), 0);
    EXPECT_EQ(P().Text("SELECT status FROM email_meta WHERE email_id = " + std::to_string(row)), "upload");

    // The user sends it again once the server is back. The Drafts folder was read again after
    // the copy, so the draft knows its server copy, and the send that replaces it removes both.
    gate_->Open();
    ASSERT_TRUE(P().WaitUntil(
        [&] { return !P().Text("SELECT unique_identifier FROM email WHERE id = " + std::to_string(row)).empty(); }));
    const std::string again = std::string(c.subject) + " again";
    HttpAnswer resent = Send({{"to", "b@mail.test"}, {"subject", again}, {"content", "<p>x</p>"}, {"draft_email_id", id}});
    ASSERT_EQ(resent.status, 201) << resent.body;
    ASSERT_TRUE(WaitDelivered(again));
    EXPECT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "Drafts", message_id) == 0; }));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE identifier = '" + id + "'"), 0);
  }
}

// The SMTP server back before the last attempt: the message is delivered once, and no copy is
// left in the server's Drafts folder.
TEST_F(SendTest, SmtpServerBackBeforeTheLastAttemptDeliversOnceWithoutDraftsCopy) {
  ASSERT_TRUE(OutgoingQuiet());
  const size_t mark = Mark();
  gate_->ShutAfter(1);
  HttpAnswer a = Send({{"to", "b@mail.test"}, {"subject", "Gate reopened"}, {"content", "<p>x</p>"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = IdentifierOf("Gate reopened");
  const int64_t row = Count("SELECT id FROM email WHERE identifier = '" + id + "'");
  const std::string message_id = P().Text("SELECT message_id FROM email WHERE identifier = '" + id + "'");
  ASSERT_TRUE(P().WaitUntil([&] { return !TypesFor(Events(mark), id).empty(); }));
  EXPECT_EQ(TypesFor(Events(mark), id).front(), "EMAIL_SEND_FAILED");
  gate_->Open();  // the next attempt comes seconds after the first one's failure
  ASSERT_TRUE(WaitDelivered("Gate reopened"));
  ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("sent", "Gate reopened") == 1; }));
  EXPECT_EQ(DeliveredCount("Gate reopened"), 1);
  EXPECT_EQ(Jobs("UploadedEmailsTask", row, "success"), 1);
  // The copy's job row is written after the copy has moved the stored row.
  EXPECT_TRUE(P().WaitUntil(
      [&] { return Jobs("CopyToImapFolderTask", row, "success", " AND json_extract(input, '$.Folder') = 'sent'") == 1; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE topic = 'CopyToImapFolderTask' AND json_extract(input, "
                  "'$.EmailId') = " + std::to_string(row) + " AND json_extract(input, '$.Folder') = 'draft'"),
            0);
  EXPECT_EQ(P().CountOnServer("a", "Drafts", message_id), 0);
  EXPECT_EQ(P().CountOnServer("a", "Sent", message_id), 1);
  auto types = TypesFor(Events(mark), id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SENT"), 1);
}

}  // namespace
}  // namespace kez::testing
