// The opened message against real Dovecot: a copy stored from its headers alone is fetched when
// the detail view opens it, and its body is shown sanitised.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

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

class DetailDownloadTest : public ImapAccountTest {};

TEST_F(DetailDownloadTest, UndownloadedMessageIsFetchedWhenOpened) {
  const auto root = dir_ / "mail";
  std::filesystem::create_directories(root);
  runtime::Set("kez_mail_dir", root.string());
  auto c = Connect(*plain_, "pl4");
  ASSERT_TRUE(c);
  auto appended = c->Append("INBOX", {}, std::nullopt,
                            Message("Opened", "opened@x",
                                    "Content-Type: text/html\r\n\r\n<p onclick=\"x()\">fetched <b>body</b></p>\r\n"));
  ASSERT_TRUE(appended);
  auto account = AddAccount(*plain_, "pl4");
  store::EmailFolder inbox = AddInbox(account);
  ASSERT_GT(inbox.Id, 0);

  store::KezUser me;
  me.KezId = static_cast<int>(kUser);
  if (!store::GetKezUserByKezId(kUser)) {
    ASSERT_TRUE(store::AddKezUser(me));
  }
  store::OauthAccessToken token;
  token.ResourceOwnerId = static_cast<int>(kUser);
  store::SetCurrentOauthAccessToken(token);

  store::KezEmail copy;
  copy.EmailAccountId = account.Id;
  copy.FolderId = inbox.Id;
  copy.KezUserId = static_cast<int>(kUser);
  copy.MessageId = "opened@x";
  copy.Identifier = "opened-copy";
  copy.UniqueIdentifier = std::to_string(appended->uid);
  ASSERT_TRUE(store::AddKezEmail(copy));
  store::KezEmailData data;
  data.EmailAccountId = account.Id;
  data.MessageId = "opened@x";
  data.Identifier = "opened-data";
  ASSERT_TRUE(store::AddKezEmailData(data));

  mailbox::DetailServices services = mailbox::DefaultDetailServices();
  services.download = [](const store::KezUser& user, const store::EmailAccount& a, const store::KezEmail& e) {
    return DownloadPendingEmailByImap(user, a, e, false);
  };
  auto view = mailbox::FormatKezEmailDetail(copy, "", "", 0, services);
  store::ClearOauthAccessToken();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["detailed_content"], "<html><head></head><body><p>fetched <b>body</b></p>\n</body></html>");
  EXPECT_EQ((*view)["inline_content"], "fetched body\n");
  EXPECT_EQ(store::GetKezEmailById(copy.Id)->IsDownloaded, 1);
}

}  // namespace
}  // namespace kez::sync
