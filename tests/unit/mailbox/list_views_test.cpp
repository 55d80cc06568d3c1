// Message and conversation list lines on a small store: the whole object of each, previews cut
// and escaped, the sender rules, trash and UID overrides, attachment lists, and the broadcasts
// that carry the lines.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "mailbox/broadcasts.h"
#include "mailbox/list_views.h"
#include "support/push_recorder.h"
#include "support/views_fixture.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;

// The fixture adds nothing of its own; acct, inbox, trash and dir_ are inherited, and the name
// groups the tests below.
class ListViewsTest : public store::testing::ViewsTest {};

// The dump is compared as text, so the order of the keys is pinned along with their values. A key
// added, renamed or moved in the formatter has to be mirrored in the expected string.
TEST_F(ListViewsTest, MessageLineWholeObject) {
  int64_t conv = Conversation(acct, "Hello");
  auto e = Email(acct, inbox, conv, "m1", 1700000000, "Ann Lee", "ann@github.com", /*read=*/0);
  // The address in angle brackets is dropped as if it were a tag, which leaves the two spaces
  // around it side by side. The lone "<" before 2 is no tag, so it stays and is escaped to &lt;.
  // The line break at the end is kept.
  const std::string text = WriteBody("m1.txt", "Tom & \"Jerry\" <tj@x.org> 1 < 2\n");
  // The copy in the folder and the content record are stored apart. Recipients, body file,
  // attachment flag and verified flag are set here on the record, and the line has to bring both
  // together.
  EditData(acct, "m1", [&](KezEmailData& d) {
    d.FromPersonalString = "Ann Lee";
    d.FromEmailAddress = "ann@github.com";
    d.Subject = "Hello";
    d.TimeSent = 1700000000;
    d.ToEmailAddress = "me@x.org,b@y.org";
    d.PlainTextMessageFileName = text;
    d.HasAttachments = 1;
    d.IsVerified = 1;
  });
  int64_t att = Attachment("m1", "plan.pdf", e.Id);

  // The literals are raw, so the \n in the preview is the two-character JSON escape that dump()
  // writes, not a line break. Ids are spliced in because the database assigns them.
  const std::string expected =
      R"({"attachments":[{"id":)" + std::to_string(att) + R"(,"filename":"plan.pdf"}],)"
      R"("can_reply_encrypted_email":false,"detailed_content":"",)"
      R"("folder":)" + FolderText(inbox, "INBOX", "inbox") + "," +
      R"("from_email":"ann@github.com","from_name":"Ann Lee","has_attachment":1,"has_uid":1,)"
      R"("id":)" + std::to_string(e.Id) + R"(,"identifier":"id-m1-)" + std::to_string(inbox) + R"(",)"
      R"("inline_content":"Tom &amp; &#34;Jerry&#34;  1 &lt; 2\n","is_deleted":0,"is_draft":0,)"
      R"("is_flagged":0,"is_locked":0,"is_read":0,"is_signed":0,"is_verified":1,)"
      R"("recipient_email":"me@x.org,b@y.org","sender_avatar_file_name":"","sender_avatar_text":"AL",)"
      R"("sender_avatar_url":"","sender_medium_avatar_url":"/static/assets/images/branded_avatars/github.svg",)"
      R"("subject":"Hello","time_sent":1700000000})";
  auto line = FormatKezEmail(e, *GetEmailFolderById(inbox));
  EXPECT_EQ(line.dump(), expected);
  EXPECT_EQ(line.size(), 25u);

  // Without its content record a copy is still listed, with what the copy itself holds, so it
  // can be opened (which fetches the record again).
  e.MessageId = "missing";
  // Just the object in memory changes; the stored row keeps its values. The new subject can
  // therefore reach the line only from the object handed to the formatter.
  e.Subject = "Hello, as filed";
  auto bare = FormatKezEmail(e, *GetEmailFolderById(inbox));
  EXPECT_EQ(bare.size(), 25u);
  EXPECT_EQ(bare["identifier"], e.Identifier);
  EXPECT_EQ(bare["id"], e.Id);
  EXPECT_EQ(bare["subject"], "Hello, as filed");
  EXPECT_EQ(bare["from_name"], "Ann Lee");
  EXPECT_EQ(bare["from_email"], "ann@github.com");
  EXPECT_EQ(bare["time_sent"], 1700000000);
  EXPECT_EQ(bare["inline_content"], "");
  EXPECT_EQ(bare["attachments"], nlohmann::ordered_json::array());
  // The record of m1 had the verified flag set. Without a record to vouch for the message, both
  // protection flags fall to 0 and are not carried over from elsewhere.
  EXPECT_EQ(bare["is_verified"], 0);
  EXPECT_EQ(bare["is_signed"], 0);
}

TEST_F(ListViewsTest, PreviewComesFromTheTextPartThenTheHtmlPart) {
  const std::string two_byte(251 * 2, 'x');
  std::string e_acute;
  // 251 characters of two bytes each make 502 bytes. The case using this text expects it back
  // whole, which shows that the limit of 500 counts characters and not bytes.
  for (int i = 0; i < 251; ++i) e_acute += "\xC3\xA9";
  std::string long_e;
  // 600 characters are over the limit by either count, and the expected cut falls after the 500th
  // character, never inside a two-byte one.
  for (int i = 0; i < 600; ++i) long_e += "\xC3\xA9";
  std::string first_500_e;
  for (int i = 0; i < 500; ++i) first_500_e += "\xC3\xA9";
  // A text part that is empty once its markup is stripped counts as no text, so the html part is
  // used; the contents of style, title and script are dropped along with their tags. Escaping
  // comes before the cut: 499 letters and "&" become 504 characters with "&amp;", and cutting at
  // 500 leaves 499 letters and a bare "&". Cutting first would have kept the whole "&amp;".
  const struct {
    const char* name;
    std::string text, html;  // file contents; "-" for no file
    bool encrypted;
    std::string preview;
    int locked;
  } cases[] = {
      {"ampersand", "a & b", "-", false, "a &amp; b", 0},
      {"markup only text falls back to html", "<style>p{color:red}</style>", "<p>a</p><p>b</p>", false, "ab", 0},
      {"no text part", "-", "<title>T</title><script>x()</script><b>'q'</b>", false, "&#39;q&#39;", 0},
      {"unreadable parts", "-", "-", false, "", 0},
      {"encrypted wins over stored parts", "plain", "<p>html</p>", true, "Encrypted by Kestrune", 1},
      {"exactly 500 bytes", std::string(500, 'a'), "-", false, std::string(500, 'a'), 0},
      {"251 two-byte characters", e_acute, "-", false, e_acute, 0},
      {"cut to 500 characters", long_e, "-", false, first_500_e, 0},
      {"cut after escaping", std::string(499, 'a') + "&", "-", false, std::string(499, 'a') + "&", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own message id, and with it its own conversation, record and body files,
    // so no case can read what an earlier one left.
    const std::string mid = "p" + std::to_string(++n);
    auto e = Email(acct, inbox, Conversation(acct, mid), mid, 10);
    EditData(acct, mid, [&](KezEmailData& d) {
      if (c.text != "-") d.PlainTextMessageFileName = WriteBody(mid + ".txt", c.text);
      if (c.html != "-") d.HtmlMessageFileName = WriteBody(mid + ".html", c.html);
      // With neither part given, the record names a file that was never written. That covers a
      // path that cannot be opened, which is a different state from a record naming no file at
      // all.
      if (c.text == "-" && c.html == "-") d.HtmlMessageFileName = (dir_ / "nowhere.html").string();
      // Naming an encrypted file is enough to lock the line: the fixed text replaces the preview
      // even though readable text and html parts are stored beside it.
      if (c.encrypted) d.EncryptedDataFileName = WriteBody(mid + ".asc", "-----BEGIN PGP MESSAGE-----");
    });
    auto line = FormatKezEmail(e, *GetEmailFolderById(inbox));
    EXPECT_EQ(line["inline_content"], c.preview);
    EXPECT_EQ(line["is_locked"], c.locked);
  }
}

TEST_F(ListViewsTest, TrashUidAndSignatureOverrides) {
  int64_t odd_trash = Folder(acct, "Bin", "Trash");  // not the lower-case type
  // Deleted and UID come from the folder type and the copy, signed from the content record. A copy
  // in the trash reads as deleted though its own flag is 0, while elsewhere the flag decides. An
  // empty UID gives has_uid 0. Either a signature file name or the stored flag is enough for
  // is_signed.
  const struct {
    const char* name;
    int64_t folder;
    int row_deleted;
    std::string uid;
    std::string signature_file;
    int data_signed;
    int is_deleted, has_uid, is_signed;
  } cases[] = {
      {"trash forces deleted", trash, 0, "5", "", 0, 1, 1, 0},
      {"capitalised type does not", odd_trash, 0, "5", "", 0, 0, 1, 0},
      {"row value elsewhere", inbox, 1, "5", "", 0, 1, 1, 0},
      {"local outbox copy has no uid", inbox, 0, "", "", 0, 0, 0, 0},
      {"signature file marks signed", inbox, 0, "5", "/sig.asc", 0, 0, 1, 1},
      {"stored signed flag", inbox, 0, "5", "", 1, 0, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "o" + std::to_string(++n);
    auto e = Email(acct, c.folder, Conversation(acct, mid), mid, 10);
    // These two fields are set on the object alone and not saved, since the formatter is given the
    // object. The signature values below go through the store, because the formatter looks the
    // record up there.
    e.IsDeleted = c.row_deleted;
    e.UniqueIdentifier = c.uid;
    // Nothing in this test writes /sig.asc, so it is the name in the record that marks the message
    // as signed, without the file having to be there.
    EditData(acct, mid, [&](KezEmailData& d) {
      d.SignatureDataFileName = c.signature_file;
      d.IsSigned = c.data_signed;
    });
    auto line = FormatKezEmail(e, *GetEmailFolderById(c.folder));
    EXPECT_EQ(line["is_deleted"], c.is_deleted);
    EXPECT_EQ(line["has_uid"], c.has_uid);
    EXPECT_EQ(line["is_signed"], c.is_signed);
  }
}

TEST_F(ListViewsTest, SenderRules) {
  // The three contacts differ in the last two arguments. The "partial", pending one shows its
  // avatar but allows no encrypted reply, the "full" friend allows both, and the friend with an
  // empty level gets neither.
  Contact("partial@c.org", 21, "partial", "pending");
  Contact("friend@c.org", 22, "full", "friend");
  Contact("untrusted@c.org", 23, "", "friend");
  // The user's own and the contacts' avatars need a login. The branded picture depends on the
  // sender's domain alone, so it appears logged out as well, and it fills just the medium URL,
  // leaving the other two avatar keys empty.
  const struct {
    const char* from;
    bool logged_in;
    std::string medium, url, file;
    bool can_reply;
  } cases[] = {
      {"me@x.org", true, "/me-m.png", "/me.png", "me.png", true},
      {"ME@x.org", true, "", "", "", false},  // another letter case is not the user's own
      {"partial@c.org", true, "/c21-m.png", "/c21.png", "c21.png", false},
      {"friend@c.org", true, "/c22-m.png", "/c22.png", "c22.png", true},
      {"untrusted@c.org", true, "", "", "", false},
      {"news@github.com", true, "/static/assets/images/branded_avatars/github.svg", "", "", false},
      {"me@x.org", false, "", "", "", false},
      {"news@github.com", false, "/static/assets/images/branded_avatars/github.svg", "", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.logged_in ? " logged in" : " logged out"));
    // The login state outlives a loop pass, so each case sets it one way or the other instead of
    // relying on what the case before left.
    if (c.logged_in) {
      LogIn(7);
    } else {
      ClearOauthAccessToken();
    }
    const std::string mid = "s" + std::to_string(++n);
    auto e = Email(acct, inbox, Conversation(acct, mid), mid, 10);
    // The case's address goes into the content record and not into the copy, so the sender rules
    // are shown to work from the record's address.
    EditData(acct, mid, [&](KezEmailData& d) { d.FromEmailAddress = c.from; });
    auto line = FormatKezEmail(e, *GetEmailFolderById(inbox));
    EXPECT_EQ(line["sender_medium_avatar_url"], c.medium);
    EXPECT_EQ(line["sender_avatar_url"], c.url);
    EXPECT_EQ(line["sender_avatar_file_name"], c.file);
    EXPECT_EQ(line["can_reply_encrypted_email"], c.can_reply);
  }
}

// Two accounts hold a copy of a message with the same message id. The message id alone can't tell
// their attachments apart; the copy id on each attachment row does.
TEST_F(ListViewsTest, AttachmentsOfTheAccountOnly) {
  auto e = Email(acct, inbox, Conversation(acct, "a"), "shared", 10);
  int64_t other = Account("other@x.org");
  int64_t other_inbox = Folder(other, "INBOX", "inbox");
  auto theirs = Email(other, other_inbox, Conversation(other, "b"), "shared", 10);
  int64_t mine = Attachment("shared", "mine.txt", e.Id);
  // An opening's rows belong to the account's copy as the download's do.
  int64_t decrypted = Attachment("shared", "decrypted.txt", e.Id);
  Attachment("shared", "theirs.txt", theirs.Id);
  // A row naming no live copy belongs to no account's view (start-up gives it an owner).
  Attachment("shared", "without-copy.txt", /*email_id=*/0);

  // The list starts as JSON null and turns into an array at the first push_back, so null means
  // that the loop never ran. The line is held in a named variable because looping over a member of
  // a temporary would leave the loop reading a destroyed object.
  auto names = [&] {
    nlohmann::json ids;
    const auto line = FormatKezEmail(e, *GetEmailFolderById(inbox));
    for (const auto& a : line["attachments"]) ids.push_back(a["id"].get<int64_t>());
    return ids;
  };
  // The attachment rows exist by now, so the empty result comes from the flag in the record and
  // not from missing rows.
  EXPECT_TRUE(names().is_null()) << "HasAttachments 0 lists nothing";
  EditData(acct, "shared", [](KezEmailData& d) { d.HasAttachments = 1; });
  // The comparison is of arrays, so it also fixes the order: the row added first is listed first.
  // The other account's row and the one without a copy stay out.
  EXPECT_EQ(names(), nlohmann::json({mine, decrypted}));
}

TEST_F(ListViewsTest, ConversationLineWholeObjectAndAggregate) {
  int64_t conv = Conversation(acct, "Weekly");
  // The three messages differ so that the source of each value shows. c1 is the oldest and unread,
  // c2 lies in the trash, and c3 is the newest in the inbox and gives the line its sender, preview
  // and time.
  Email(acct, inbox, conv, "c1", 100, "Bo", "bo@y.org", /*read=*/0);
  Email(acct, trash, conv, "c2", 150, "Bo", "bo@y.org");
  auto newest = Email(acct, inbox, conv, "c3", 200, "Cy Dee", "cy@y.org", /*read=*/1);
  EditData(acct, "c3", [&](KezEmailData& d) {
    d.FromPersonalString = "Cy Dee";
    d.FromEmailAddress = "cy@y.org";
    d.Subject = "Re: Weekly (newest)";
    d.TimeSent = 200;
    d.HtmlMessageFileName = WriteBody("c3.html", "<p>See <b>you</b></p>");
  });
  // The older message is the encrypted one. The line is then locked through c1 while its preview
  // still comes from c3, which is readable.
  EditData(acct, "c1", [&](KezEmailData& d) { d.EncryptedDataFileName = "/c1.asc"; });

  KezEmailConversationListItem row;
  row.ConversationDbId = conv;
  row.ConversationIdentifier = "conv-Weekly";
  row.ConversationSubject = "Weekly";
  row.EmailAccountId = acct;  // no message: the newest copy in the folder is looked up
  // The subject is the conversation's "Weekly", not the "Re: Weekly (newest)" of the shown
  // message, and id and identifier are the conversation's too. num_messages is 3 and counts the
  // copy in the trash, although the line is made for the inbox. The 4 in the folder part is the
  // count passed to the formatter.
  const std::string expected =
      R"({"attachments":[],"can_reply_encrypted_email":false,"conversation_id":"conv-Weekly","detailed_content":"",)"
      R"("folder":)" + FolderText(inbox, "INBOX", "inbox", 4) + "," +
      R"("from_email":"cy@y.org","from_name":"Cy Dee","has_attachment":0,"has_attachments":0,"has_uid":1,)"
      R"("id":)" + std::to_string(conv) + R"(,"identifier":"conv-Weekly","inline_content":"See you",)"
      R"("is_deleted":0,"is_draft":0,"is_flagged":0,"is_locked":1,"is_read":1,"is_signed":0,"is_verified":0,)"
      R"("num_messages":3,"num_messages_trashed":1,"recipient_email":"","sender_avatar_file_name":"",)"
      R"("sender_avatar_text":"CD","sender_avatar_url":"","sender_medium_avatar_url":"","subject":"Weekly",)"
      R"("time_sent":200})";
  auto line = FormatKezEmailConversation(row, *GetEmailFolderById(inbox), 4);
  EXPECT_EQ(line.dump(), expected);
  // These are the 25 keys of a message line plus conversation_id, has_attachments, num_messages
  // and num_messages_trashed.
  EXPECT_EQ(line.size(), 29u);
  EXPECT_EQ(newest.IsRead, 1);

  // A local outbox copy in the conversation makes has_uid 0.
  ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = '' WHERE message_id = 'c2'"));
  // The copy that lost its UID is the one in the trash, yet the inbox line changes: the aggregate
  // spans the whole conversation, not just the listed folder.
  EXPECT_EQ(FormatKezEmailConversation(row, *GetEmailFolderById(inbox), 4)["has_uid"], 0);

  // No copy left in the listed folder: no line, no crash.
  int64_t archive = Folder(acct, "Archive", "archive");
  EXPECT_TRUE(FormatKezEmailConversation(row, *GetEmailFolderById(archive), 0).empty());

  // Without the aggregate (its query joins the folder table): 27 keys, the message's own values.
  const auto shown = *GetEmailFolderById(inbox);
  ASSERT_TRUE(db::Exec("ALTER TABLE folder RENAME TO folder_gone"));
  auto without = FormatKezEmailConversation(row.CopyKezEmailData(newest), shown, 4);
  ASSERT_TRUE(db::Exec("ALTER TABLE folder_gone RENAME TO folder"));
  EXPECT_EQ(without.size(), 27u);
  EXPECT_FALSE(without.contains("has_attachments"));
  EXPECT_FALSE(without.contains("num_messages_trashed"));
  // The count falls back to 0 and not to 1 for the one message at hand. The lock goes as well,
  // since c3 itself is not encrypted and c1 was known only through the aggregate.
  EXPECT_EQ(without["num_messages"], 0);
  EXPECT_EQ(without["is_locked"], 0);
}

// A conversation line shows the sender and words of its newest message in the folder: it is
// signed and verified only when that message is, whatever an older message of it is.
TEST_F(ListViewsTest, ConversationLineIsVerifiedOnlyWhenItsShownMessageIs) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> messages;  // (signed, verified), oldest first
    int is_signed, is_verified;
  };
  const std::vector<Case> cases = {
      {"genuine alone", {{1, 1}}, 1, 1},
      {"genuine, then an unsigned reply naming it", {{1, 1}, {0, 0}}, 0, 0},
      {"genuine, then a signature that does not verify", {{1, 1}, {1, 0}}, 1, 0},
      {"unsigned, then genuine", {{0, 0}, {1, 1}}, 1, 1},
  };
  const auto folder = *GetEmailFolderById(inbox);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t conv = Conversation(acct, c.name);
    KezEmail newest;
    for (const auto& [is_signed, verified] : c.messages) {
      const std::string mid = "v" + std::to_string(++n);
      // The counter is never reset between cases. It keeps message ids unique and makes each
      // message a second later than the one before, so the last pair of a case is its newest
      // message and the one left in `newest`.
      newest = Email(acct, inbox, conv, mid, 1000 + n, "Cleo", "cleo@else.test");
      EditData(acct, mid, [&](KezEmailData& d) {
        d.IsSigned = is_signed;
        d.IsVerified = verified;
      });
    }
    // The row carries no message, so the formatter has to find the newest copy in the folder by
    // itself. Filling it in here would skip the choice being tested.
    KezEmailConversationListItem row;
    row.ConversationDbId = conv;
    row.ConversationIdentifier = std::string("conv-") + c.name;
    row.ConversationSubject = c.name;
    row.EmailAccountId = acct;
    auto line = FormatKezEmailConversation(row, folder, 1);
    EXPECT_EQ(line["id"], conv);
    EXPECT_EQ(line["is_signed"], c.is_signed);
    EXPECT_EQ(line["is_verified"], c.is_verified);
    // The page shows the same line.
    const ConversationFilter filter{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(inbox)},
                                    {"ConversationId", db::V(row.ConversationIdentifier)}};
    // Conversations of earlier cases are still in the inbox. The filter names this conversation's
    // identifier, so the single row asked for is the right one whatever the sort order.
    auto page = GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, 0, 1, folder, 1, true);
    ASSERT_TRUE(page && page->size() == 1u);
    EXPECT_EQ((*page)[0]["is_verified"], c.is_verified);
    EXPECT_EQ((*page)[0]["is_signed"], c.is_signed);
  }
}

// The newest copy of a conversation without its content record still gives the conversation a
// line, with the copy's own sender and time.
TEST_F(ListViewsTest, ConversationLineOfACopyWithoutItsRecord) {
  int64_t conv = Conversation(acct, "Lost record");
  Email(acct, inbox, conv, "kept", 100, "Bo", "bo@y.org");
  Email(acct, inbox, conv, "lost", 200, "Cy", "cy@y.org");
  // The record of the newer message goes and that of "kept" stays. A line built from the older
  // message would show Bo and 100, so Cy and 200 below prove that the newest copy is still the one
  // shown.
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'lost'"));
  const auto folder = *GetEmailFolderById(inbox);
  const ConversationFilter filter{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(inbox)},
                                  {"KezUserId", db::V(7)}};
  auto page = GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, 0, 50, folder, 1, false);
  ASSERT_TRUE(page);
  // Two copies in one conversation give one line, and the missing record does not drop the
  // conversation from the page.
  ASSERT_EQ(page->size(), 1u);
  const auto& line = (*page)[0];
  EXPECT_EQ(line["id"], conv);
  EXPECT_EQ(line["identifier"], "conv-Lost record");
  EXPECT_EQ(line["subject"], "Lost record");
  EXPECT_EQ(line["from_name"], "Cy");
  EXPECT_EQ(line["time_sent"], 200);
  EXPECT_EQ(line["is_verified"], 0);
}

TEST_F(ListViewsTest, ConversationPageLinesAreTheSingleLines) {
  // Conversations whose messages have copies in several folders that disagree (read in one,
  // unread, flagged or without UID in another), content records with protection facts, and
  // one conversation of two copies of a single message.
  int64_t archive = Folder(acct, "Archive", "archive");
  // Conversation c gets c % 3 + 1 messages, each with one copy in the inbox and one in the trash
  // or the archive. Times are 100 + c * 10 + m with m at most 2, so conversations never overlap: c
  // = 1 covers 110 and 111, c = 2 starts at 120. The order by latest time is therefore free of
  // ties.
  for (int c = 0; c < 6; ++c) {
    const std::string name = "Page " + std::to_string(c);
    int64_t conv = Conversation(acct, name);
    for (int m = 0; m <= c % 3; ++m) {
      const std::string mid = name + "." + std::to_string(m);
      Email(acct, inbox, conv, mid, 100 + c * 10 + m, "Sender", "s" + std::to_string(c) + "@y.org");
      // The parity of c + m picks the second folder, which varies the number of trashed copies:
      // none for c = 0, one for c = 1 to 4, and two for c = 5, where m = 0 and m = 2 go to the
      // trash.
      KezEmail other = Email(acct, (c + m) % 2 ? trash : archive, conv, mid, 100 + c * 10 + m, "Sender",
                             "s" + std::to_string(c) + "@y.org", /*read=*/m % 2);
      other.IsFlagged = c % 2;
      if (c == 4) other.UniqueIdentifier = "";
      // Email has already stored the copy, so the flag and the emptied UID need this update before
      // the queries can see them.
      ASSERT_TRUE(UpdateKezEmailById(other));
      EditData(acct, mid, [&](KezEmailData& d) {
        d.IsSigned = c == 1;
        d.IsVerified = c == 2;
        d.HasAttachments = c == 3;
        if (c == 5) d.EncryptedDataFileName = "/x.asc";
      });
    }
  }
  const auto folder = *GetEmailFolderById(inbox);
  const ConversationFilter filter{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(inbox)},
                                  {"KezUserId", db::V(7)}};
  auto page = GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, 0, 50, folder, 6);
  ASSERT_TRUE(page) << page.error().message;
  // Filter, sort and range are the same as for the page above, so index i means the same
  // conversation in both lists. Change one call and the other has to follow.
  auto rows = GetKezEmailConversationPage(filter, {"latest_time_sent"}, {"desc"}, 0, 50, folder, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(page->size(), 6u);
  ASSERT_EQ(rows->size(), page->size());
  std::set<int64_t> trashed;
  for (size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(i);
    // The same folder and the same count of 6 go into both sides, since they are part of the text.
    // Comparing dumps also catches a difference in key order.
    EXPECT_EQ((*page)[i].dump(), FormatKezEmailConversation((*rows)[i], folder, 6).dump());
    trashed.insert((*page)[i]["num_messages_trashed"].get<int64_t>());
  }
  // The counts are 0, 1 and 2. If a change to the setup made them all alike, the comparison above
  // would still pass while proving far less, so this guards the data itself.
  EXPECT_EQ(trashed.size(), 3u) << "the fixture shows different trash counts";
}

TEST_F(ListViewsTest, BroadcastsCarryTheLines) {
  kez::testing::PushRecorder push;
  int64_t conv = Conversation(acct, "News");
  auto kept = Email(acct, inbox, conv, "b1", 100);
  auto gone = Email(acct, inbox, conv, "b2", 50);
  // The deleted flag is saved, because the broadcast is given just an id and reads the copy from
  // the store.
  gone.IsDeleted = 1;
  ASSERT_TRUE(UpdateKezEmailById(gone));
  auto lost = Email(acct, 999, Conversation(acct, "lost"), "b3", 10);  // its folder does not exist

  BroadcastSingleEmail(push.hub(), kept.Id);
  BroadcastSingleEmail(push.hub(), gone.Id);
  BroadcastSingleEmail(push.hub(), lost.Id);
  BroadcastSingleEmail(push.hub(), 12345);
  BroadcastSingleConversation(push.hub(), conv, inbox);
  BroadcastSingleConversation(push.hub(), conv, trash);  // not listed there
  BroadcastSingleConversation(push.hub(), conv + 100, inbox);

  auto events = push.Delivered();
  // Of the seven calls, the first and the fifth deliver something. A deleted message, a message
  // whose folder is missing, an unknown message id, a folder without the conversation and an
  // unknown conversation each pass without an event or a failure.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "EMAIL");
  // Dumping and parsing turns the line into plain nlohmann::json, which sorts its keys, so this
  // compares keys and values but not their order.
  EXPECT_EQ(events[0].second,
            nlohmann::json::parse(FormatKezEmail(kept, *GetEmailFolderById(inbox)).dump()));
  EXPECT_EQ(events[1].first, "CONVERSATION");
  EXPECT_EQ(events[1].second["identifier"], "conv-News");
  // The copy was stored with time 100, but its record was never given one. An existing record wins
  // even with a 0; the copy's own time is used when there is no record.
  EXPECT_EQ(events[1].second["time_sent"], 0) << "the newest copy's content record";
  // The inbox holds two messages of one conversation, so a count of messages would give 2 here.
  EXPECT_EQ(events[1].second["folder"]["mail_count"], 1) << "the folder counted in conversations";
  // The deleted message still counts towards the conversation, though it is not broadcast on its
  // own.
  EXPECT_EQ(events[1].second["num_messages"], 2);
}

}  // namespace
}  // namespace kez::mailbox
