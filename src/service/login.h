// The login of the local REST API: the service checks the credentials (a password with an
// optional one-time code, or the refresh token of an earlier login), and on success the program
// issues its own pair of local tokens stored with the service's in one login-token row.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/api_records.h"
#include "store/oauth_access_token.h"

namespace kez::push {
class Hub;
}

namespace kez::service {

// What the login flow tells the world outside the service module: the notification-area menu
// and the push hub (for AUTHENTICATION_FAILED after a failed renewal). Bound at start-up.
struct LoginHooks {
  std::function<void()> DisplayMenuItems;
  std::function<void()> HideMenuItems;
  push::Hub* hub = nullptr;
};
void SetLoginHooks(LoginHooks hooks);

struct LoginOutcome {
  int Status = 0;
  // The error body (JSON text) when the login failed; empty on success.
  std::string ErrorBody;
  // On success: the new login-token row (now the current one) and the service's token answer.
  std::optional<store::OauthAccessToken> Token;
  response::AccessToken ServiceTokens;
  // On success: the service user as the second account read gave it (kez_user set for a
  // verified user), already mirrored into the local user row.
  model::KezUser Account;

  bool Ok() const { return Token.has_value(); }
};

// The password grant: the service receives the password only as its lower-case hex SHA-256
// and the one-time code only when it is not empty.
LoginOutcome LoginWithPassword(const std::string& username, const std::string& password, const std::string& otp);
// The refresh grant: `refresh_token` is a local refresh token an earlier login issued. One that
// no row holds answers 401 "Invalid refresh token" without calling the service.
LoginOutcome LoginWithRefreshToken(const std::string& refresh_token);

// One mail account of the summary: its id and address (which settle its settings state and
// whether it is the primary one) and its view as the account list gives it. The accounts module
// formats the view; this module may not reach it, so the caller hands the views in.
struct SummaryAccount {
  int64_t Id = 0;
  std::string Email;
  const nlohmann::ordered_json* View = nullptr;
};

// The parts of the account summary that other modules give (the account list, unread mail,
// trusted contacts, notifications).
struct SummaryCounts {
  // The user's accounts, primary first, as the account list gives them.
  std::vector<SummaryAccount> Accounts;
  nlohmann::ordered_json* UnreadEmails = nullptr;  // list of {"email_account_id", "total"}
  std::optional<int64_t> FullyTrusted;            // absent when the local user row is missing
  std::optional<int64_t> MostlyTrusted;
  int64_t TotalNotification = 0;
};
// The account summary of a service user: its profile fields, the mail accounts given (primary
// first) with their server-settings state, whether it has an active public e-mail key, and the
// counts given.
nlohmann::ordered_json AccountSummary(const model::KezUser& user, const SummaryCounts& counts);

// Whether the service user has an active public key for e-mail.
bool HasActivePublicEmailKey(const model::KezUser& user);

}  // namespace kez::service
