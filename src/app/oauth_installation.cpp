// Copies the Oauth groups of the configuration into the accounts module's settings record.
#include "app/oauth_installation.h"

namespace kez::app {

// Builds the accounts module's record one provider at a time, with the values placed by position
// and not by field name. The order inside each brace list must follow the field order of the
// target type, and two swapped URLs would be hard to spot. An empty string holds the place of a
// value that the provider's group does not pass.
accounts::OAuthInstallation OAuthInstallationOf(const Configuration& config) {
  const OauthSettings& o = config.Oauth;
  accounts::OAuthInstallation s;
  s.Google = {o.Google.ClientId, o.Google.ClientSecret, o.Google.AuthorizedCallbackUrl, o.Google.AuthUrl,
              o.Google.TokenUrl, o.Google.CodeTokenUrl, o.Google.ProfileUrl, o.Google.FeedsContactsUrl};
  s.Microsoft = {o.Microsoft.ClientId, o.Microsoft.ClientSecret, o.Microsoft.AuthorizedCallbackUrl,
                 o.Microsoft.AuthUrl, o.Microsoft.TokenUrl, o.Microsoft.CodeTokenUrl, o.Microsoft.ProfileUrl,
                 o.Microsoft.FeedsContactsUrl};
  s.Yahoo = {o.Yahoo.ClientId, o.Yahoo.ClientSecret, o.Yahoo.AuthorizedCallbackUrl, o.Yahoo.AuthUrl,
             o.Yahoo.TokenUrl, "", o.Yahoo.ProfileUrl, o.Yahoo.FeedsContactsUrl};
  s.Linkedin = {o.Linkedin.ClientId, o.Linkedin.ClientSecret, o.Linkedin.AuthorizedCallbackUrl, o.Linkedin.AuthUrl,
                o.Linkedin.TokenUrl, "", o.Linkedin.ProfileUrl, ""};
  // RequestAuthUrl goes in the fourth position, where the groups above pass AuthUrl.
  s.Aol = {o.Aol.ClientId, o.Aol.ClientSecret, o.Aol.AuthorizedCallbackUrl, o.Aol.RequestAuthUrl,
           o.Aol.TokenUrl, "", o.Aol.ProfileUrl, ""};
  // This list has a seven-value layout of its own, with the request-token address ahead of the
  // authorize address.
  s.Twitter = {o.Twitter.ConsumerKey,     o.Twitter.ConsumerSecret, o.Twitter.AuthorizedCallbackUrl,
               o.Twitter.RequestTokenUrl, o.Twitter.AuthorizeUrl,   o.Twitter.AccessTokenUrl,
               o.Twitter.VerifyCredentialsUrl};
  return s;
}

}  // namespace kez::app
