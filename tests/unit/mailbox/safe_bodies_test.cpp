// Kept sanitised bodies: what is kept is exactly the body the sanitiser makes; it is used while
// the file, the kind of body, the attachment addresses, the account and the user are those it
// was made from, and made again (and replaced) when any of them changes; a file changed moments
// ago is not kept; the rows go with the content record.
#include <gtest/gtest.h>

#include <chrono>

#include "kept_bodies_fixture.h"
#include "mailbox/body_file_identity.h"
#include "mailbox/safe_bodies.h"
#include "mime/safe_html.h"
#include "store/kez_email_data.h"
#include "store/safe_body.h"
#include "util/files.h"
#include "util/text.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;
using namespace std::chrono_literals;

constexpr int64_t kAccount = 3;
constexpr int64_t kUser = 7;

class SafeBodiesTest : public testing::KeptBodiesTest {
 protected:
  // What the detail view shows for a body read from `path`: the file read after its identity
  // was taken, a text body wrapped as HTML first, "cid:" references resolved through `cids`.
  // `fresh` counts the bodies sanitised rather than taken from the store.
  std::string Shown(const std::string& path, bool html, const CidAddresses& cids, int64_t account = kAccount,
                    int64_t user = kUser) {
    SafeBodies bodies(later);
    SafeBodySource source = bodies.Identify(path, html);
    std::string body = *ReadFile(path);
    if (!html) body = mime::GetHtmlEmailFromPlainText(body);
    return bodies.Of(source, account, user, cids, [&] {
      ++fresh;
      return Fresh(body, cids);
    });
  }
  static std::string Fresh(const std::string& body, const CidAddresses& cids) { return SanitiseBody(body, cids); }
  std::optional<SafeBody> Kept(const std::string& path) {
    auto row = GetSafeBody(path);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  int fresh = 0;
};

const char* const kHtml =
    "<html><head><style>td{padding:4px} .note{color:#666}</style></head><body><table><tr><td class=\"note\">"
    "<img src=\"cid:logo\"><a href=\"cid:doc\" onclick=\"x()\">doc</a> &amp; <b>bold</b></td></tr></table>"
    "<div class=\"kez-signature-block\">sig</div><script>alert(1)</script></body></html>";

TEST_F(SafeBodiesTest, KeptBodyIsTheFreshOneAndIsUsedLater) {
  const CidAddresses cids{{"logo", "attachment/download/11"}, {"doc", "attachment/download/12"}};
  const struct {
    const char* name;
    std::string content;
    bool html;
  } cases[] = {
      {"html.html", kHtml, true},
      {"text.txt", "Tom & \"Jerry\" <tj@x.org>\r\nsecond line\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteBody(c.name, c.content);
    const std::string want = Fresh(c.html ? c.content : mime::GetHtmlEmailFromPlainText(c.content), cids);
    fresh = 0;
    EXPECT_EQ(Shown(path, c.html, cids), want);
    EXPECT_EQ(fresh, 1);
    auto kept = Kept(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Html, want);
    EXPECT_EQ(kept->EmailAccountId, kAccount);
    EXPECT_EQ(kept->KezUserId, kUser);
    // Later openings take the kept body: byte for byte the fresh one, nothing sanitised.
    EXPECT_EQ(Shown(path, c.html, cids), want);
    EXPECT_EQ(Shown(path, c.html, cids), want);
    EXPECT_EQ(fresh, 1);
  }
  if (HasFailure()) return;
  EXPECT_NE(Kept((dir_ / "bodies" / "html.html").string())->Html.find("attachment/download/11"), std::string::npos);
}

TEST_F(SafeBodiesTest, ChangedInputIsSanitisedAgainAndReplacesTheKeptBody) {
  const CidAddresses cids{{"logo", "attachment/download/11"}, {"doc", "attachment/download/12"}};
  enum Change { kRenamedIntoPlace, kRewrittenInPlace, kOtherCids, kMoreCids, kNoCids, kOtherAccount, kOtherUser,
                kOtherKind, kOtherMark };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"body replaced by rename", kRenamedIntoPlace},
      {"body rewritten in place, same size", kRewrittenInPlace},
      {"an attachment address changed", kOtherCids},
      {"one more attachment", kMoreCids},
      {"no attachment references", kNoCids},
      {"another account", kOtherAccount},
      {"another user", kOtherUser},
      {"the file read as text", kOtherKind},
      {"kept by another sanitiser", kOtherMark},
  };
  // The same length as kHtml, other words.
  std::string other = kHtml;
  other.replace(other.find("bold"), 4, "BOLD");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteOldBody("change" + std::to_string(++n) + ".html", kHtml);
    ASSERT_EQ(Shown(path, true, cids), Fresh(kHtml, cids));
    ASSERT_TRUE(Kept(path));

    std::string content = kHtml;
    CidAddresses now_cids = cids;
    int64_t account = kAccount, user = kUser;
    bool html = true;
    switch (c.change) {
      case kRenamedIntoPlace:
        content = other;
        ASSERT_NO_FATAL_FAILURE(Replace(path, content, How::kRenamedIntoPlace));
        break;
      case kRewrittenInPlace:
        content = other;
        ASSERT_NO_FATAL_FAILURE(Replace(path, content, How::kRewrittenInPlace));
        break;
      case kOtherCids: now_cids["logo"] = "attachment/download/13"; break;
      case kMoreCids: now_cids["extra"] = "attachment/download/14"; break;
      case kNoCids: now_cids.clear(); break;
      case kOtherAccount: account = kAccount + 1; break;
      case kOtherUser: user = kUser + 1; break;
      case kOtherKind: html = false; break;
      case kOtherMark:
        ASSERT_TRUE(db::Exec("UPDATE safe_body SET fingerprint = 's:0000000000000000' || "
                             "substr(fingerprint, instr(fingerprint, ':html')) WHERE file_path = ?",
                             {db::V(path)}));
        break;
    }
    const std::string want = Fresh(html ? content : mime::GetHtmlEmailFromPlainText(content), now_cids);
    fresh = 0;
    EXPECT_EQ(Shown(path, html, now_cids, account, user), want);
    EXPECT_EQ(fresh, 1) << "sanitised again";
    auto kept = Kept(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Html, want) << "the kept row is replaced";
    EXPECT_EQ(kept->EmailAccountId, account);
    EXPECT_EQ(kept->KezUserId, user);
    // The replaced row serves the new inputs from now on.
    EXPECT_EQ(Shown(path, html, now_cids, account, user), want);
    EXPECT_EQ(fresh, 1);
  }
}

TEST_F(SafeBodiesTest, FileChangedMomentsAgoIsNotKept) {
  const std::string path = WriteBody("recent.html", kHtml);
  auto now = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  int made = 0;
  auto open = [&] {
    SafeBodies bodies(now);
    return bodies.Of(bodies.Identify(path, true), kAccount, kUser, {}, [&] {
      ++made;
      return Fresh(kHtml, {});
    });
  };
  EXPECT_EQ(open(), Fresh(kHtml, {}));
  EXPECT_FALSE(Kept(path));
  // Once its times lie in the past, it is kept.
  now->Advance(kBodySettleTime + 2s);
  EXPECT_EQ(open(), Fresh(kHtml, {}));
  EXPECT_TRUE(Kept(path));
  EXPECT_EQ(made, 2);
  // An unreadable file is never looked up: the body is made from what the caller read.
  SafeBodies bodies(later);
  const std::string gone = (dir_ / "bodies" / "gone.html").string();
  EXPECT_EQ(bodies.Of(bodies.Identify(gone, true), kAccount, kUser, {}, [] { return std::string("made"); }), "made");
  EXPECT_FALSE(Kept(gone));
}

TEST_F(SafeBodiesTest, OnlyTheBodiesKeptMostRecentlyStay) {
  SafeBodies bodies(later, 3);
  std::vector<std::string> paths;
  auto open = [&](const std::string& path) {
    return bodies.Of(bodies.Identify(path, true), kAccount, kUser, {}, [&] {
      ++fresh;
      return Fresh(kHtml, {});
    });
  };
  for (int i = 0; i < 5; ++i) {
    paths.push_back(WriteBody("bound" + std::to_string(i) + ".html", kHtml));
    open(paths.back());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Kept(paths[i]).has_value(), i >= 2) << paths[i];
  // An opening of a body still kept does not change what stays; one whose row went makes it
  // again, and the oldest kept goes instead.
  fresh = 0;
  EXPECT_EQ(open(paths[2]), Fresh(kHtml, {}));
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(open(paths[0]), Fresh(kHtml, {}));
  EXPECT_EQ(fresh, 1);
  EXPECT_TRUE(Kept(paths[0]));
  EXPECT_FALSE(Kept(paths[2]));
  EXPECT_TRUE(Kept(paths[3]) && Kept(paths[4]));
}

TEST_F(SafeBodiesTest, KeptBodiesGoWithTheContentRecord) {
  Email(acct, inbox, Conversation(acct, "gone"), "gone", 100);
  const std::string html = WriteBody("gone.html", kHtml);
  const std::string text = WriteBody("gone.txt", "plain");
  const std::string other = WriteBody("other.html", kHtml);
  EditData(acct, "gone", [&](KezEmailData& d) {
    d.HtmlMessageFileName = html;
    d.PlainTextMessageFileName = text;
  });
  Shown(html, true, {});
  Shown(text, false, {});
  Shown(other, true, {});
  ASSERT_TRUE(Kept(html) && Kept(text) && Kept(other));
  auto data = GetKezEmailDataByMessageId(acct, "gone");
  ASSERT_TRUE(data);
  ASSERT_TRUE(DeleteKezEmailData(data->Id));
  EXPECT_FALSE(Kept(html));
  EXPECT_FALSE(Kept(text));
  EXPECT_TRUE(Kept(other)) << "only the record's own bodies go";
}

}  // namespace
}  // namespace kez::mailbox
