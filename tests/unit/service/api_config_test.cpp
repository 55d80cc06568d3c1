// The client's start-up settings: set once, and a call made before them fails plainly.
#include <gtest/gtest.h>

#include "service/api.h"

namespace kez::service {
namespace {

// Covers the two states of the client settings. While they are cleared, calls fail locally and
// hand on the message of APIBaseUrl's error; once set, the address stays fixed until
// ClearApiConfig. The settings outlive a single test, so both tests clear them before checking
// anything.
TEST(ApiConfig, CallsBeforeTheSettingsFailWithoutSending) {
  ClearApiConfig();
  auto base = APIBaseUrl();
  ASSERT_FALSE(base.has_value());
  EXPECT_NE(base.error().message.find("SetApiConfig has not run"), std::string::npos);

  auto info = GetAccountInfo("at", "rt");  // labelled form
  EXPECT_EQ(info.Status, 503);
  ASSERT_TRUE(info.Error.has_value());
  EXPECT_EQ(info.Error->Error, "Api Error");
  EXPECT_EQ(info.Error->ErrorDescription, base.error().message);
  auto login = NewAccessToken("password", "a@example.org", "pw", "");  // form executor
  EXPECT_EQ(login.Status, 503);
  ASSERT_TRUE(login.Error.has_value());
  EXPECT_EQ(login.Error->ErrorDescription, base.error().message);
  // The bare form has no label of its own, so the message that the labelled form carries in
  // ErrorDescription stands in Error itself.
  auto check = EmailCheck("a@example.org");  // bare form
  ASSERT_TRUE(check.Error.has_value());
  EXPECT_EQ(check.Error->Error, base.error().message);
  auto deleted = DeleteContact("at", "rt", 1);
  EXPECT_FALSE(deleted.Yes);
  EXPECT_EQ(deleted.Status, 503);
}

TEST(ApiConfig, SetOnceAndKeptAgainstASecondCall) {
  ClearApiConfig();
  ASSERT_TRUE(SetApiConfig("https://service.example/api", "id", "secret"));
  // The address went in without a final slash and comes back with one.
  EXPECT_EQ(*APIBaseUrl(), "https://service.example/api/");
  auto again = SetApiConfig("https://other.example/", "id2", "secret2");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("set already"), std::string::npos);
  EXPECT_EQ(*APIBaseUrl(), "https://service.example/api/");

  // Without this clear, the next two calls would be refused as a second setting, and the address
  // checks would pass for the wrong reason.
  ClearApiConfig();
  EXPECT_FALSE(SetApiConfig("http://service.example/", "id", "secret")) << "plain http is refused";
  EXPECT_FALSE(SetApiConfig("service.example/", "id", "secret"));
  EXPECT_FALSE(APIBaseUrl().has_value()) << "a refused address sets nothing";
}

}  // namespace
}  // namespace kez::service
