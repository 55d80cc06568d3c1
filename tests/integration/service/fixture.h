// Fixture of the service client's integration tests: a fresh fake service per test, the client
// pointed at it through the CA override, and a logged-in token pair.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "service/api_sdk.h"
#include "store/oauth_access_token.h"

namespace kez::service::testing {

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeService::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    fake = std::move(*started);
    net::SetCaFile(fake->CaFile());
    ClearApiConfig();
    ASSERT_TRUE(SetApiConfig(fake->BaseUrl(), fakes::FakeService::kClientId, fakes::FakeService::kClientSecret));
    tokens = fake->Login();
  }
  void TearDown() override {
    fake.reset();
    ClearApiConfig();
    net::SetCaFile("");
  }

  std::unique_ptr<fakes::FakeService> fake;
  fakes::TokenPair tokens;
};

// Notes a reply's status where a table row checks it, and hands the reply on.
template <class R>
const R& Seen(const R& reply, int& status) {
  status = reply.Status;
  return reply;
}

// Stores a login of service user `kez_user_id` holding the fake's tokens and makes it current.
inline store::OauthAccessToken StoreCurrentLogin(int kez_user_id, const fakes::TokenPair& tokens) {
  store::OauthAccessToken login;
  login.ResourceOwnerId = kez_user_id;
  login.ServerToken = tokens.access;
  login.ServerRefreshToken = tokens.refresh;
  login.ClientToken = "local-bearer";
  auto added = store::AddOauthAccessToken(login);
  EXPECT_TRUE(added) << added.error().message;
  store::SetCurrentOauthAccessToken(login);
  return login;
}

// A loopback port on which nothing listens.
int ClosedPort();

}  // namespace kez::service::testing
