// A test's program logged in to the fake service: its CA trusted, its address and client
// credentials as the service settings, and a token pair it issued kept as the current login.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "service/api_sdk.h"
#include "store/oauth_access_token.h"

namespace kez::testing {

// Stores the login row (the oauth_access_token table must be registered); call with ASSERT_NO_FATAL_FAILURE.
inline void LogInToFakeService(fakes::FakeService& fake, int64_t resource_owner) {
  net::SetCaFile(fake.CaFile());
  service::ClearApiConfig();
  ASSERT_TRUE(service::SetApiConfig(fake.BaseUrl(), fakes::FakeService::kClientId, fakes::FakeService::kClientSecret));
  auto tokens = fake.Login();
  store::OauthAccessToken t;
  t.ResourceOwnerId = static_cast<int>(resource_owner);
  t.ServerToken = tokens.access;
  t.ServerRefreshToken = tokens.refresh;
  t.ClientToken = "local-bearer";
  ASSERT_TRUE(store::AddOauthAccessToken(t));
  store::SetCurrentOauthAccessToken(t);
}

}  // namespace kez::testing
