// Login tokens: rows pairing the local web application's bearer tokens with the service's tokens
// (table oauth_access_tokens), the process-wide current record and the local bearer check.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/entity.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::store {

struct OauthAccessToken {
  int64_t Id = 0;
  int ResourceOwnerId = 0;  // KezId of the user the tokens belong to
  std::string ServerToken;  // the service's access token
  std::string ClientToken;  // the local web application's bearer token
  std::string ClientRefreshToken;
  std::string ServerRefreshToken;
  int ExpiresIn = 0;  // seconds; the client token is valid as long as this
  int CreatedAt = 0;  // Unix seconds

  static const db::Table<OauthAccessToken>& Table();
};

Result<int64_t> AddOauthAccessToken(OauthAccessToken& token);
// The generic list query; a limit of -1 reads every row from the offset on.
Result<std::vector<OauthAccessToken>> GetAllOauthAccessToken(const db::ListQuery& query);
Status UpdateOauthAccessTokenById(const OauthAccessToken& token);
Status DeleteOauthAccessToken(int64_t id);
// First row whose ClientRefreshToken equals the text.
Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& refresh_token);
// First row whose ResourceOwnerId equals the service user id.
Result<OauthAccessToken> GetOauthAccessTokenByKezUserId(int64_t kez_user_id);

// The local bearer check of an "Authorization" header value: "Bearer <client token>" naming a
// stored, unexpired row makes that row the current record. Never fails: a failure answers false.
bool CheckOauthAccessToken(const std::string& authorization_header);
bool CheckOauthAccessToken(const std::string& authorization_header, const Clock& clock);

// Writes renewed service tokens into the current record and into its owner's row. Lifetime and
// creation time stay as they were. Without a current record nothing changes.
void UpdateKezAPIAccessToken(const std::string& access_token, const std::string& refresh_token);

// Deletes every login-token row; the current record is left alone.
Status DeleteAllOautAccessTokens();

// The current record, guarded by one process-wide lock; readers copy out what they need.
int GetCurrentKezUserId();
std::string GetCurrentServerAccessToken();
std::string GetCurrentServerRefreshToken();
// (ServerToken, ServerRefreshToken) of one and the same record.
std::pair<std::string, std::string> GetKezAPIAccessToken();
std::optional<OauthAccessToken> GetCurrentOauthAccessToken();
void SetCurrentOauthAccessToken(const OauthAccessToken& token);
void ClearOauthAccessToken();
// When there is no current record, makes the first stored row (if any) current; true when a
// current record exists afterwards. Start-up and jobs call this.
bool EnsureCurrentOauthAccessToken();

}  // namespace kez::store
