// The device's general settings (table general_settings: whether the address book may be read)
// and the OAuth grants with which it is read (table contact_permission_oauth_settings), whose
// tokens are stored encrypted for the granting user.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contacts/context.h"
#include "db/entity.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::contacts {

struct GeneralSettings {
  int64_t Id = 0;
  int64_t ContactPermissionAllowed = 0;  // 1 allowed, 0 denied

  static const db::Table<GeneralSettings>& Table();
  bool UserDeniedContactPermission() const { return ContactPermissionAllowed == 0; }
  bool UserAllowedContactPermission() const { return ContactPermissionAllowed == 1; }
};

struct ContactPermissionOauthSettings {
  int64_t Id = 0;
  int KezId = 0;
  std::string OauthServiceProvider;
  std::string AccessToken;   // encrypted for KezId
  std::string RefreshToken;  // encrypted for KezId
  int64_t TokenExpiresAt = 0;
  int64_t IsAuthenticated = 0;

  static const db::Table<ContactPermissionOauthSettings>& Table();
};

Result<int64_t> AddGeneralSettings(GeneralSettings& s);
Result<std::vector<GeneralSettings>> GetAllGeneralSettings(const db::ListQuery& q);
Status UpdateGeneralSettingsById(const GeneralSettings& s);
// The first row, or none (no error) when the user never decided.
Result<std::optional<GeneralSettings>> GetGeneralSettings();
// Updates the first row (keeping its id) or inserts one.
Status CreateOrUpdateGeneralSettings(GeneralSettings s);

Result<int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& s);
Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByKezIdAndOauthServiceProvider(
    int64_t kez_id, const std::string& provider);
Result<std::vector<ContactPermissionOauthSettings>> GetAllContactPermissionOauthSettings(const db::ListQuery& q);
Status UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& s);

// Stores the permission (1) and the user's grant at the provider with its tokens encrypted.
// Succeeds only when both were stored.
Status SaveOauthContactPermissionSettings(const store::KezUser& user, const std::string& provider,
                                          const OauthToken& token);

// The grant's tokens in the clear, or the decryption's error.
Result<OauthToken> GrantToken(const ContactPermissionOauthSettings& grant);
// Encrypts the token's pair into the grant.
Status SetGrantToken(ContactPermissionOauthSettings& grant, const OauthToken& token);

}  // namespace kez::contacts
