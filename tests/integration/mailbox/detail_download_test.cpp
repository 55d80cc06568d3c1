// The opened message against real Dovecot: a copy stored from its headers alone is fetched when
// the detail view opens it, and its body is shown sanitised; one too large to download opens
// with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/imap_dial.h"
#include "integration/sync/imap_account_fixture.h"
#include "mailbox/detail_views.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "sync/pending_bodies.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace testing;

class DetailDownloadTest : public ImapAccountTest {
 protected:
  void TearDown() override {
    store::ClearOauthAccessToken();
    accounts::SetImapClientOptions({});
    sync::SetLargeMessageOptions({});
    ImapAccountTest::TearDown();
  }
  // Appends `message` to pl4's INBOX as another client would, and stores its copy from its
  // headers alone (not yet downloaded) for the logged-in test user.
  store::KezEmail UndownloadedCopy(const std::string& message_id, const std::string& message) {
    const auto root = dir_ / "mail";
    std::filesystem::create_directories(root);
    runtime::Set("kez_mail_dir", root.string());
    auto c = Connect(*plain_, "pl4");
    EXPECT_TRUE(c);
    if (!c) return {};
    auto appended = c->Append("INBOX", {}, std::nullopt, message);
    EXPECT_TRUE(appended);
    auto account = AddAccount(*plain_, "pl4");
    store::EmailFolder inbox = AddInbox(account);

    store::KezUser me;
    me.KezId = static_cast<int>(kUser);
    if (!store::GetKezUserByKezId(kUser)) {
      EXPECT_TRUE(store::AddKezUser(me));
    }
    store::OauthAccessToken token;
    token.ResourceOwnerId = static_cast<int>(kUser);
    store::SetCurrentOauthAccessToken(token);

    store::KezEmail copy;
    copy.EmailAccountId = account.Id;
    copy.FolderId = inbox.Id;
    copy.KezUserId = static_cast<int>(kUser);
    copy.MessageId = message_id;
    copy.Identifier = message_id + "-copy";
    copy.UniqueIdentifier = appended ? std::to_string(appended->uid) : "";
    EXPECT_TRUE(store::AddKezEmail(copy));
    store::KezEmailData data;
    data.EmailAccountId = account.Id;
    data.MessageId = message_id;
    data.Identifier = message_id + "-data";
    EXPECT_TRUE(store::AddKezEmailData(data));
    return copy;
  }
  static mailbox::DetailServices Services() {
    mailbox::DetailServices services = mailbox::DefaultDetailServices();
    services.download = [](const store::KezUser& user, const store::EmailAccount& a, const store::KezEmail& e) {
      return DownloadPendingEmailByImap(user, a, e, false);
    };
    return services;
  }
};

TEST_F(DetailDownloadTest, UndownloadedMessageIsFetchedWhenOpened) {
  auto copy = UndownloadedCopy(
      "opened@x", Message("Opened", "opened@x",
                          "Content-Type: text/html\r\n\r\n<p onclick=\"x()\">fetched <b>body</b></p>\r\n"));
  auto view = mailbox::FormatKezEmailDetail(copy, "", "", 0, Services());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["detailed_content"], "<html><head></head><body><p>fetched <b>body</b></p>\n</body></html>");
  EXPECT_EQ((*view)["inline_content"], "fetched body\n");
  EXPECT_EQ((*view)["error"], false);
  EXPECT_EQ(store::GetKezEmailById(copy.Id)->IsDownloaded, 1);
}

// A message larger than the largest downloaded (lowered to 1 MiB to keep the test quick) opens
// with the reason it has no body, not as an empty message without an error; one only over the
// "alone" limit comes into a file and opens with its body.
TEST_F(DetailDownloadTest, LargeMessagesOpenWithTheirBodyOrTheReason) {
  std::string body;
  while (body.size() < (3u << 19)) body += std::string(70, 'z') + "\r\n";
  auto copy = UndownloadedCopy("large@x", Message("Large", "large@x", "Content-Type: text/plain\r\n\r\n" + body));
  sync::LargeMessageOptions small;
  small.fetch_alone_above = 256 << 10;
  small.piece = 100 << 10;
  small.largest = 1 << 20;
  sync::SetLargeMessageOptions(small);
  auto view = mailbox::FormatKezEmailDetail(copy, "", "", 0, Services());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["error"], "the message is larger than 1 MiB and cannot be downloaded");
  EXPECT_EQ(store::GetKezEmailById(copy.Id)->IsDownloaded, 0);

  small.largest = 2 << 20;
  sync::SetLargeMessageOptions(small);
  view = mailbox::FormatKezEmailDetail(copy, "", "", 0, Services());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["error"], false);
  EXPECT_NE((*view)["inline_content"].get<std::string>().find(std::string(70, 'z')), std::string::npos);
  EXPECT_EQ(store::GetKezEmailById(copy.Id)->IsDownloaded, 1);
}

}  // namespace
}  // namespace kez::sync
