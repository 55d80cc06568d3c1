// Kept body previews: what is kept is exactly the preview made from the file, it is used while
// the file stays the same, made again when the file or the limit changes, never kept for a file
// that changed moments ago, and removed with the message's content record.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "kept_bodies_fixture.h"
#include "mailbox/body_file_identity.h"
#include "mailbox/body_previews.h"
#include "mailbox/list_views.h"
#include "store/body_preview.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;
using namespace std::chrono_literals;

class BodyPreviewsTest : public testing::KeptBodiesTest {
 protected:
  std::optional<BodyPreview> Kept(const std::string& path) {
    auto rows = GetBodyPreviews({path});
    EXPECT_TRUE(rows);
    if (!rows || !rows->contains(path)) return std::nullopt;
    return rows->at(path);
  }
  // Marks the kept row, so that a lookup that answers the mark is known to have used it.
  void MarkKept(const std::string& path) {
    ASSERT_TRUE(db::Exec("UPDATE body_preview SET preview = 'kept' WHERE file_path = ?", {db::V(path)}));
  }
};

TEST_F(BodyPreviewsTest, KeptPreviewIsTheFreshOne) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9 & ";
  const std::string bodies[] = {
      "Tom & \"Jerry\" <tj@x.org> 1 < 2\r\n",
      "<html><head><title>T</title><style>p{}</style></head><body><table><tr><td>cell</td></tr>stray</table>"
      "<p>a</p><p>b</p><script>x()</script></body></html>",
      long_text,
      "",
  };
  int n = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    const std::string path = WriteBody("fresh" + std::to_string(++n) + ".html", body);
    BodyPreviews previews(500, later);
    auto made = previews.Of(path);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, PreviewOf(body, 500));
    auto kept = Kept(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Preview, PreviewOf(body, 500));
    EXPECT_EQ(kept->TextLimit, 500);
    // A later lookup, in another page, answers the kept row.
    MarkKept(path);
    EXPECT_EQ(BodyPreviews(500, later).Of(path), "kept");
  }
  EXPECT_FALSE(BodyPreviews(500, later).Of((dir_ / "nowhere.txt").string())) << "an unreadable file has none";
  EXPECT_FALSE(Kept((dir_ / "nowhere.txt").string()));
}

TEST_F(BodyPreviewsTest, ChangedFileOrLimitIsPreviewedAgain) {
  const struct {
    const char* name;
    std::string next;  // the new content
    How how;
    int64_t limit;
  } cases[] = {
      {"same size, replaced by rename", "second body", kRenamedIntoPlace, 500},
      {"other size, rewritten in place", "a longer second body", kRewrittenInPlace, 500},
      {"same size, rewritten in place", "other words", kRewrittenInPlace, 500},
      {"same file, other limit", "first body!", kRenamedIntoPlace, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteOldBody("change" + std::to_string(++n) + ".txt", "first body!");
    ASSERT_EQ(BodyPreviews(500, later).Of(path), "first body!");
    MarkKept(path);
    ASSERT_NO_FATAL_FAILURE(Replace(path, c.next, c.how));
    const std::string want = PreviewOf(c.next, c.limit);
    EXPECT_EQ(BodyPreviews(c.limit, later).Of(path), want);
    auto kept = Kept(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Preview, want) << "the kept row is replaced";
    EXPECT_EQ(kept->TextLimit, c.limit);
  }
}

TEST_F(BodyPreviewsTest, FileChangedMomentsAgoIsNotKept) {
  const std::string path = WriteBody("recent.txt", "just written");
  auto now = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  EXPECT_EQ(BodyPreviews(500, now).Of(path), "just written");
  EXPECT_FALSE(Kept(path));
  // Once its times lie in the past, it is kept.
  now->Advance(kBodySettleTime + 2s);
  EXPECT_EQ(BodyPreviews(500, now).Of(path), "just written");
  EXPECT_TRUE(Kept(path));
}

TEST_F(BodyPreviewsTest, ListLinesUseTheKeptPreviews) {
  // One page of lines: a text part with a kept preview (marked, to show it is the one used), a
  // text part without text behind which the HTML part previews, and an HTML part whose kept row
  // was made from another file of the same name.
  struct Line {
    std::string text, html, preview;
  };
  const Line lines[] = {
      {"plain & simple", "", "kept"},
      {"<style>p{}</style>", "<p>from <b>html</b></p>", "from html"},
      {"", "<div>made again</div>", "made again"},
  };
  std::vector<KezEmail> copies;
  int n = 0;
  for (const auto& l : lines) {
    const std::string mid = "page" + std::to_string(++n);
    copies.push_back(Email(acct, inbox, Conversation(acct, mid), mid, 100 - n));
    EditData(acct, mid, [&](KezEmailData& d) {
      if (!l.text.empty()) d.PlainTextMessageFileName = WriteBody(mid + ".txt", l.text);
      if (!l.html.empty()) d.HtmlMessageFileName = WriteBody(mid + ".html", l.html);
    });
  }
  const std::string text1 = (dir_ / "bodies" / "page1.txt").string();
  const std::string html3 = (dir_ / "bodies" / "page3.html").string();
  for (const auto& [path, fingerprint] :
       {std::pair{text1, BodyFileFingerprint(text1, later->Now(), kPreviewMark)->fingerprint},
        std::pair{html3, std::string("p1:1:2:3:4:5:6:7")}}) {
    BodyPreview row;
    row.FilePath = path;
    row.Fingerprint = fingerprint;
    row.TextLimit = 500;
    row.Preview = "kept";
    ASSERT_TRUE(SaveBodyPreview(row));
  }

  const auto folder = *GetEmailFolderById(inbox);
  auto page = FormatKezEmailPage(copies, folder);
  ASSERT_EQ(page.size(), copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(page[i]["inline_content"], lines[i].preview);
    EXPECT_EQ(page[i].dump(), FormatKezEmail(copies[i], folder).dump()) << "a page line is the single line";
  }

  // The content record takes its kept previews along, and only its own.
  auto data = GetKezEmailDataByMessageId(acct, "page1");
  ASSERT_TRUE(data);
  ASSERT_TRUE(DeleteKezEmailData(data->Id));
  EXPECT_FALSE(Kept(text1));
  EXPECT_TRUE(Kept(html3));
}

}  // namespace
}  // namespace kez::mailbox
