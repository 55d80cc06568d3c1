// OAuth 2.0 with the mail and profile providers: settings per provider key, authorization links
// (state and PKCE), code exchange, token refresh, profiles, the Microsoft id token and the Graph
// contacts listing. Every provider address comes from the installation settings.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace kez::accounts {

// OAuth provider keys.
inline constexpr const char* kOauthGoogle = "google";
inline constexpr const char* kOauthMicrosoft = "microsoft";
inline constexpr const char* kOauthYahoo = "yahoo";
inline constexpr const char* kOauthAol = "aol";
inline constexpr const char* kOauthLinkedin = "linkedin";

// Yahoo's published authorization address, used when the installation leaves it empty.
inline constexpr const char* kYahooDefaultAuthUrl = "https://api.login.yahoo.com/oauth2/request_auth";

// What the installation settings give for one provider. AOL's authorization address is its
// RequestAuthUrl; CodeTokenUrl (Google) replaces TokenUrl for the code exchange alone.
struct OAuthProviderSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizedCallbackUrl;
  std::string AuthUrl;
  std::string TokenUrl;
  std::string CodeTokenUrl;
  std::string ProfileUrl;
  std::string FeedsContactsUrl;
};

struct TwitterSettings {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AuthorizedCallbackUrl;
  std::string RequestTokenUrl;
  std::string AuthorizeUrl;
  std::string AccessTokenUrl;
  std::string VerifyCredentialsUrl;
};

struct OAuthInstallation {
  OAuthProviderSettings Google;
  OAuthProviderSettings Microsoft;
  OAuthProviderSettings Yahoo;
  OAuthProviderSettings Linkedin;
  OAuthProviderSettings Aol;
  TwitterSettings Twitter;
};

// Start-up binds the installation's values once; tests point them at the local fake.
void SetOAuthInstallation(OAuthInstallation settings);
OAuthInstallation GetOAuthInstallation();

// The OAuth 2.0 settings of one provider key, built on every call.
struct OAuth2Config {
  std::string ClientId;
  std::string ClientSecret;
  std::string RedirectUrl;
  std::vector<std::string> Scopes;
  std::string AuthUrl;
  std::string TokenUrl;
  // Google and LinkedIn take the client credentials as form values; the others get HTTP basic
  // authentication first and form values when they refuse it.
  bool CredentialsInForm = false;
  // The provider accepts PKCE (S256): the link carries a challenge, the exchange its verifier.
  bool Pkce = false;
};
std::optional<OAuth2Config> GetConfig(std::string_view provider);

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  int64_t Expiry = 0;  // Unix seconds; 0 means the answer gave no lifetime
  // The other text values of the token answer ("id_token", "xoauth_yahoo_guid" ...).
  std::map<std::string, std::string> Extra;

  std::string ExtraValue(const std::string& key) const;
  // A non-empty access token that lives more than 10 more seconds, or has no expiry.
  bool Valid(const Clock& clock) const;
};

// The authorization link of the provider, or an empty text for a key without settings. Every
// link carries a fresh state (192 random bits, URL-safe); the state is remembered for
// kAuthorizationStateSeconds with its provider key and, where PKCE applies, its verifier.
std::string GetAuthorizationURL(std::string_view provider);
inline constexpr int64_t kAuthorizationStateSeconds = 600;

// A state issued by GetAuthorizationURL and not yet used or expired: its provider key. Does not
// use it up; for a receiver that only wants to compare.
std::optional<std::string> AuthorizationStateProvider(const std::string& state);

// Code exchange at the provider's token address (Google: its code-exchange address). With a
// state, it must be one issued for this provider and not used yet; it is used up, and its PKCE
// verifier goes with the code. Non-2xx answers are errors naming the status and the provider's
// error code.
Result<OAuthToken> GetClientAuthorizationTokenFromCode(std::string_view provider, const std::string& code,
                                                       const std::string& state = "");

// The token itself while it is valid, else a refresh at the token address. An answer without a
// refresh token keeps the old one.
Result<OAuthToken> GetClientAccessToken(std::string_view provider, const OAuthToken& token);

// A refresh at the provider, always: what a failed XOAUTH2 login calls before trying again.
// Fails with "Not valid service provider" for a key without settings.
Result<OAuthToken> GetClientAccessTokenByRefreshToken(std::string_view provider, const std::string& refresh_token);

// Profiles, by the provider's JSON keys.
struct GoogleOauthProfile {
  std::string Sub, Name, GivenName, FamilyName, Picture, Email, EmailVerified, Locale;
};
struct MicrosoftOauthProfile {
  std::string Ver, Iss, Sub, Aud;
  int64_t Exp = 0, Iat = 0, Nbf = 0;
  std::string DisplayName, PreferredUsername, Oid, Email, Tid, Aio;
};
struct YahooOauthProfile {
  std::string Sub, Name, GivenName, FamilyName, Email;
  bool EmailVerified = false;
  std::string Birthdate;
  std::map<std::string, std::string> ProfileImages;
  std::string PreferredUsername, PhoneNumber, NickName, Picture;
};
struct LinkedinOauthProfile {
  std::string Id, PublicProfileUrl;
};
using OauthProfile =
    std::variant<std::monostate, GoogleOauthProfile, MicrosoftOauthProfile, YahooOauthProfile, LinkedinOauthProfile>;

// "microsoft": from the token's id token; "google": no profile and no error; "aol", "yahoo",
// "linkedin": the profile address read with the (refreshed when expired) token; another key:
// "Invalid Service". A non-2xx answer or a body that is not a JSON object is an error.
Result<OauthProfile> GetOauthProfile(std::string_view provider, const OAuthToken& token);

struct NormalizedProfile {
  std::string Email;
  std::string Name;
};
// Address and display name of a Google, Microsoft or Yahoo/AOL profile. No profile, another kind
// or a profile without an e-mail address is an error.
Result<NormalizedProfile> GetOauthNormalizedProfile(const OauthProfile& profile);

struct ProfileByCode {
  OauthProfile Profile;
  OAuthToken Token;
};
// Code exchange, a valid token, then the profile.
Result<ProfileByCode> GetOauthUserProfileByCode(std::string_view provider, const std::string& code,
                                                const std::string& state = "");

// The claims of a Microsoft id token (payload in base64url, padded or not). The signature is not
// checked: the token comes straight from the token address over verified TLS.
Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& id_token);

// Contacts.
struct MicrosoftOauthContactEmailAddress {
  std::string Name, Address;
};
struct MicrosoftOauthContact {
  std::string OdataEtag, ID, Createddatetime, Lastmodifieddatetime, Changekey, Parentfolderid, Displayname,
      Givenname, Middlename, Nickname, Surname, Title, Yomigivenname, Yomisurname, Yomicompanyname, Generation;
  std::vector<MicrosoftOauthContactEmailAddress> Emailaddresses;
};
struct AddressBookContactData {
  std::string FirstName, LastName, PrimaryEmail, ImageBase64, Uid;
};
AddressBookContactData GetAddressBookContactData(const MicrosoftOauthContact& contact);

inline constexpr const char* kImportApproved = "approved";
inline constexpr const char* kImportDeclined = "declined";

struct OauthContactsResult {
  std::string Status = kImportDeclined;
  std::vector<AddressBookContactData> Contacts;  // empty unless approved
  std::optional<Error> Err;
  // The token the listing used: refreshed when the given one had expired, for the caller to keep.
  OAuthToken Token;
};
// "microsoft" reads the Graph contacts; any other key is declined with "Invalid Service".
OauthContactsResult GetOauthContacts(std::string_view provider, const OAuthToken& token);
// Every page from the contacts address on, following next-page links only on the same host
// (scheme, host and port), so the token never reaches another one. 401 gives
// "authentication_failed"; any other non-2xx answer or a page that does not parse is an error.
// A failure on any page declines the whole import.
OauthContactsResult GetMicrosoftOauthContacts(const OAuthToken& token);

}  // namespace kez::accounts
