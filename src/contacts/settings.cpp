// General settings and contact-import grants: their access functions and the saving of a grant.
#include "contacts/settings.h"

#include "contacts/entity_ops.h"
#include "store/secret_codec.h"
#include "util/log.h"

namespace kez::contacts {

// Keeps the device's permission to read the address book and, for each user and provider, the
// OAuth grant used to read it. SaveOauthContactPermissionSettings ties the parts together: it sets
// the permission, encrypts the token pair into a grant, then updates the stored grant or inserts a
// new one. SetGrantToken and GrantToken are the two directions of the token encryption, both keyed
// by the grant's KezId. The permission is treated as a single row, which GetGeneralSettings reads
// and CreateOrUpdateGeneralSettings writes.
const db::Table<GeneralSettings>& GeneralSettings::Table() {
  using G = GeneralSettings;
  static const auto t = db::Table<G>("general_settings")
                            .Col("Id", &G::Id)
                            .Col("ContactPermissionAllowed", &G::ContactPermissionAllowed, {.bigint = true});
  return t;
}

// KezId and OauthServiceProvider together identify a grant. The mapping does not mark the pair as
// unique, so the saving code looks a grant up before it inserts one.
const db::Table<ContactPermissionOauthSettings>& ContactPermissionOauthSettings::Table() {
  using C = ContactPermissionOauthSettings;
  static const auto t = db::Table<C>("contact_permission_oauth_settings")
                            .Col("Id", &C::Id)
                            .Col("KezId", &C::KezId)
                            .Col("OauthServiceProvider", &C::OauthServiceProvider, {.size = 128})
                            .Col("AccessToken", &C::AccessToken, {.size = 128})
                            .Col("RefreshToken", &C::RefreshToken, {.size = 128})
                            .Col("TokenExpiresAt", &C::TokenExpiresAt, {.bigint = true})
                            .Col("IsAuthenticated", &C::IsAuthenticated, {.bigint = true});
  return t;
}

Result<int64_t> AddGeneralSettings(GeneralSettings& s) { return db::Add(s); }

Result<std::vector<GeneralSettings>> GetAllGeneralSettings(const db::ListQuery& q) {
  return db::GetAll<GeneralSettings>(q, db::LimitMode::Capped);
}

Status UpdateGeneralSettingsById(const GeneralSettings& s) { return detail::UpdateExisting(s); }

// Callers must tell three outcomes apart: an error, a success without a row, and a success with
// the row. Hence the double test "current && *current" at the call sites.
Result<std::optional<GeneralSettings>> GetGeneralSettings() {
  db::ListQuery q;
  q.limit = 1;
  auto rows = GetAllGeneralSettings(q);
  if (!rows) {
    log::Error("GetAllGeneralSettings error", rows.error().message);
    return Fail(rows.error());
  }
  if (rows->empty()) return std::optional<GeneralSettings>();
  return std::optional<GeneralSettings>(rows->front());
}

// Taken by value because the Id is overwritten: the caller's Id counts in neither branch. An
// existing row lends its own id, so the update hits that row whatever the caller passed.
Status CreateOrUpdateGeneralSettings(GeneralSettings s) {
  auto current = GetGeneralSettings();
  if (current && *current) {
    s.Id = (*current)->Id;
    return UpdateGeneralSettingsById(s);
  }
  s.Id = 0;
  return Inserted(AddGeneralSettings(s));
}

Result<int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& s) { return db::Add(s); }

Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByKezIdAndOauthServiceProvider(
    int64_t kez_id, const std::string& provider) {
  return db::GetFirst<ContactPermissionOauthSettings>(
      {{"KezId", db::V(kez_id)}, {"OauthServiceProvider", db::V(provider)}});
}

Result<std::vector<ContactPermissionOauthSettings>> GetAllContactPermissionOauthSettings(const db::ListQuery& q) {
  return db::GetAll<ContactPermissionOauthSettings>(q, db::LimitMode::Capped);
}

Status UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& s) { return detail::UpdateExisting(s); }

// Both tokens are decrypted before the result is filled, so a failure on either returns an error
// and no half-filled pair. The type is set to a constant because the table has no column for it.
Result<OauthToken> GrantToken(const ContactPermissionOauthSettings& grant) {
  OauthToken t;
  std::string access = KEZ_TRY(store::DecryptEmailPassword(grant.KezId, grant.AccessToken));
  std::string refresh = KEZ_TRY(store::DecryptEmailPassword(grant.KezId, grant.RefreshToken));
  t.AccessToken = std::move(access);
  t.RefreshToken = std::move(refresh);
  t.TokenType = "Bearer";
  return t;
}

// The grant's KezId must be set before the call, since the encryption is bound to it. Both values
// are encrypted before the grant is touched, so a failure leaves its old tokens and expiry as they
// were.
Status SetGrantToken(ContactPermissionOauthSettings& grant, const OauthToken& token) {
  std::string access = KEZ_TRY(store::EncryptEmailPassword(grant.KezId, token.AccessToken));
  std::string refresh = KEZ_TRY(store::EncryptEmailPassword(grant.KezId, token.RefreshToken));
  grant.AccessToken = std::move(access);
  grant.RefreshToken = std::move(refresh);
  grant.TokenExpiresAt = token.Expiry;
  return Ok();
}

Status SaveOauthContactPermissionSettings(const store::KezUser& user, const std::string& provider,
                                          const OauthToken& token) {
  GeneralSettings settings;
  if (auto current = GetGeneralSettings(); current && *current) settings = **current;
  settings.ContactPermissionAllowed = 1;
  Status allowed = CreateOrUpdateGeneralSettings(settings);
  // A failure here does not stop the save: the grant is still attempted, and this status is
  // returned at the end.
  if (!allowed) log::Error("SaveOauthContactPermissionSettings: permission not stored", allowed.error().message);

  ContactPermissionOauthSettings grant;
  grant.KezId = user.KezId;
  grant.OauthServiceProvider = provider;
  grant.IsAuthenticated = 1;
  // Encryption comes before any access to the grant table, so a failure leaves a previously stored
  // grant unchanged.
  if (auto s = SetGrantToken(grant, token); !s) {
    // The reason never carries the tokens themselves.
    log::Error("SaveOauthContactPermissionSettings: token encryption failed", s.error().message);
    return s;
  }
  Status stored;
  auto existing = GetContactPermissionOauthSettingsByKezIdAndOauthServiceProvider(user.KezId, provider);
  if (existing) {
    // Taking over the id turns the save into an update: connecting the same provider a second time
    // replaces the tokens in the same row.
    grant.Id = existing->Id;
    stored = UpdateContactPermissionOauthSettingsById(grant);
  } else {
    stored = Inserted(AddContactPermissionOauthSettings(grant));
  }
  if (!stored) {
    log::Error("SaveOauthContactPermissionSettings: grant not stored", stored.error().message);
    return stored;
  }
  // The grant is stored by now, so what is left to report is whether the permission was stored
  // too. An error from the grant itself has already been returned in its place.
  return allowed;
}

}  // namespace kez::contacts
