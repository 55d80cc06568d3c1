// The OAuth 2.0 client of the providers: links, token grants over the HTTPS client, profiles and
// the Graph contacts pages. Tokens, codes, secrets and answer bodies are never logged; the log
// gets statuses and sizes.
#include "accounts/oauth.h"

#include "accounts/expiring_map.h"

#include <chrono>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::accounts {

using nlohmann::json;

namespace {

// The limit is set on each request by itself, so a token grant that falls back from Basic to form
// credentials can take two of these periods.
constexpr auto kOAuthTimeout = std::chrono::seconds(60);
// Seconds of life a token must still have beyond the present one. The margin keeps a token from
// running out between the check and the request that carries it.
constexpr int64_t kExpiryMargin = 10;
constexpr size_t kMaxIssuedStates = 1000;

// Guards g_settings. Readers copy the whole struct out under the lock, so they work on a snapshot
// and hold no reference into the shared data.
std::mutex g_settings_mu;
OAuthInstallation g_settings;

// What a link leaves behind for its code exchange, kept under the state text: the exchange
// compares the provider and sends the verifier along with the code.
struct IssuedState {
  std::string provider;
  std::string verifier;  // empty without PKCE
};
// Links nobody follows must not pile up: the map is bounded and its entries expire.
ExpiringMap<IssuedState> g_states(kAuthorizationStateSeconds, kMaxIssuedStates);

int64_t Now() { return Clock::System()->UnixSeconds(); }

// Reads one member as text and does not throw on an unexpected type: 42 gives "42" and true gives
// "true". A missing key, null, a fraction, an array, an object or a j that is no object gives an
// empty text, so callers cannot tell absent from empty.
std::string Text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return {};
}

// Accepts a number or a number written as text: 3600 and "3600" both give 3600, and 3600.9 gives
// 3600. Text that does not start with a number gives 0, the same as an absent key.
int64_t Integer(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<int64_t>();
  if (it->is_string()) return std::atoll(it->get_ref<const std::string&>().c_str());
  return 0;
}

// An error for a non-2xx answer of a provider: the status and the provider's error code, which
// are safe to show; the body itself may hold anything and stays out.
Error AnswerError(const char* what, const net::HttpResponse& r) {
  // With exceptions turned off, a body that is not JSON becomes a discarded value. Text sees no
  // object there and returns nothing, so the message then carries the status alone.
  json body = json::parse(r.body, nullptr, false);
  std::string code = Text(body, "error");
  std::string msg = Sprintf("%s answered %d", what, static_cast<int>(r.status));
  if (!code.empty()) msg += ": " + code;
  // A 400 with the code invalid_grant becomes an Auth error reading "token endpoint answered 400:
  // invalid_grant"; a 500 becomes a Protocol error.
  ErrorKind kind = (r.status == 400 || r.status == 401 || r.status == 403) ? ErrorKind::Auth : ErrorKind::Protocol;
  return Error(kind, msg);
}

// Id and secret are escaped before they are joined, because the receiver splits at the first
// colon: id "a:b" with secret "c" goes in as "a%3Ab:c" and not as "a:b:c".
std::string BasicAuth(const std::string& id, const std::string& secret) {
  return "Basic " + Base64Encode(net::QueryEscape(id) + ":" + net::QueryEscape(secret));
}

Result<net::HttpResponse> PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                                   const std::string& authorization) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // An empty authorization means the client credentials are already among the form values, so no
  // header is added.
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.body = net::FormEncode(form);
  req.send_body = true;
  req.timeout = kOAuthTimeout;
  return net::Perform(req);
}

// Decides whether TokenRequest tries again with form credentials. A 401 is enough whatever its
// body; a 400 counts only with invalid_client, so a bad code or refresh token (invalid_grant) is
// not sent a second time.
bool RefusesBasicAuth(const net::HttpResponse& r) {
  if (r.status == 401) return true;
  if (r.status != 400) return false;
  return Text(json::parse(r.body, nullptr, false), "error") == "invalid_client";
}

// The argument must be a JSON object, which TokenRequest checks first: key() throws when the
// iteration runs over an array.
OAuthToken TokenFromAnswer(const json& j) {
  OAuthToken t;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    std::string value = Text(j, key.c_str());
    if (key == "access_token") {
      t.AccessToken = value;
    } else if (key == "token_type") {
      t.TokenType = value;
    } else if (key == "refresh_token") {
      t.RefreshToken = value;
    } else if (key == "expires_in") {
      // The lifetime becomes a point in time on the local clock: 3600 received at second 1000000
      // gives Expiry 1003600. An absent, zero or negative value leaves Expiry at 0, which Valid
      // reads as no expiry.
      int64_t seconds = Integer(j, "expires_in");
      if (seconds > 0) t.Expiry = Now() + seconds;
    } else if (!value.empty()) {
      // This is how id_token and xoauth_yahoo_guid reach GetOauthProfile. Nulls, nested objects
      // and arrays have become empty texts in Text and are dropped.
      t.Extra[key] = value;
    }
  }
  return t;
}

// One token request (RFC 6749 sections 4.1.3 and 6) with the provider's way of sending the
// client credentials.
Result<OAuthToken> TokenRequest(std::string_view provider, const OAuth2Config& c, const std::string& token_url,
                                std::vector<std::pair<std::string, std::string>> form, const char* grant) {
  if (token_url.empty()) return Fail(ErrorKind::Invalid, "no token address for " + std::string(provider));
  // The credentials go into a copy, so the Basic attempt sends the form without the secret in its
  // body while the fallback has its form ready.
  std::vector<std::pair<std::string, std::string>> with_secret = form;
  with_secret.emplace_back("client_id", c.ClientId);
  with_secret.emplace_back("client_secret", c.ClientSecret);
  Result<net::HttpResponse> answer = c.CredentialsInForm ? PostForm(token_url, with_secret, "")
                                                         : PostForm(token_url, form, BasicAuth(c.ClientId, c.ClientSecret));
  // The second answer replaces the first, so the checks and messages below speak of the last
  // attempt. A transport failure is not retried here, nor is a provider that was given form
  // credentials at once.
  if (answer && !c.CredentialsInForm && RefusesBasicAuth(*answer)) {
    answer = PostForm(token_url, with_secret, "");
  }
  if (!answer) {
    log::Error("[OAuth token", provider, "]", grant, "failed:", answer.error().message);
    return Fail(answer.error());
  }
  log::Info("[OAuth token", provider, "]", grant, "status", answer->status, "size", answer->body.size());
  if (answer->status < 200 || answer->status > 299) return Fail(AnswerError("token endpoint", *answer));
  json body = json::parse(answer->body, nullptr, false);
  // Also catches a body that is not JSON at all, and guarantees the object that TokenFromAnswer
  // needs for its iteration.
  if (!body.is_object()) return Fail(ErrorKind::Parse, "token endpoint answer is not a JSON object");
  OAuthToken token = TokenFromAnswer(body);
  if (token.AccessToken.empty()) return Fail(ErrorKind::Protocol, "token endpoint answer has no access token");
  return token;
}

Result<OAuthToken> Refresh(std::string_view provider, const OAuth2Config& c, const std::string& refresh_token) {
  // Ends before any request is made. A token without a refresh token works until its Expiry, and
  // then the user has to authorize again.
  if (refresh_token.empty()) return Fail(ErrorKind::Auth, "oauth2: token expired and refresh token is not set");
  auto fresh = TokenRequest(provider, c, c.TokenUrl, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                            "refresh");
  if (!fresh) return fresh;
  // A provider may leave refresh_token out when the old one stays good. Without this line the
  // caller would store an empty one and could not refresh again. Nothing else is carried over:
  // Extra holds just what the new answer sent.
  if (fresh->RefreshToken.empty()) fresh->RefreshToken = refresh_token;
  return fresh;
}

Result<net::HttpResponse> BearerGet(const std::string& url, const std::string& access_token) {
  net::HttpRequest req;
  req.url = url;
  // The access token travels in a header, so it is not part of the URL that the callers write to
  // the log.
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  req.timeout = kOAuthTimeout;
  return net::Perform(req);
}

// A key that matches none of the four comparisons gets the AOL settings, so the key must be
// checked before the call. GetConfig does so by returning nullopt for an unknown key before it
// gets here.
OAuthProviderSettings SettingsOf(std::string_view provider) {
  auto all = GetOAuthInstallation();
  if (provider == kOauthGoogle) return all.Google;
  if (provider == kOauthMicrosoft) return all.Microsoft;
  if (provider == kOauthYahoo) return all.Yahoo;
  if (provider == kOauthLinkedin) return all.Linkedin;
  return all.Aol;
}

}  // namespace

// Swaps the whole set under the lock; a caller that already took its copy goes on with the old
// values.
void SetOAuthInstallation(OAuthInstallation settings) {
  std::lock_guard lk(g_settings_mu);
  g_settings = std::move(settings);
}

OAuthInstallation GetOAuthInstallation() {
  std::lock_guard lk(g_settings_mu);
  return g_settings;
}

// Works in two steps: the key decides scopes, PKCE and the way credentials are sent, then the
// installation supplies the credentials and addresses. AOL has no branch of its own and keeps the
// defaults: no scopes, Basic first, no PKCE.
std::optional<OAuth2Config> GetConfig(std::string_view provider) {
  OAuth2Config c;
  if (provider == kOauthGoogle) {
    // The first scope is the one that opens Gmail over IMAP and SMTP; the narrower Gmail API
    // scopes do not cover those protocols.
    c.Scopes = {"https://mail.google.com/", "openid", "profile", "email"};
    c.CredentialsInForm = true;
    c.Pkce = true;
  } else if (provider == kOauthMicrosoft) {
    // offline_access makes Microsoft issue a refresh token, and openid brings the id token from
    // which GetOauthProfile reads name and address. Dropping either one breaks that later step.
    c.Scopes = {"openid", "email", "profile", "offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
                "https://outlook.office.com/SMTP.Send"};
    c.Pkce = true;
  } else if (provider == kOauthYahoo) {
    c.Scopes = {"sdct-w", "msgr-w", "sdpp-w"};
  } else if (provider == kOauthLinkedin) {
    c.Scopes = {"r_basicprofile"};
    c.CredentialsInForm = true;
  } else if (provider != kOauthAol) {
    return std::nullopt;
  }
  OAuthProviderSettings s = SettingsOf(provider);
  c.ClientId = s.ClientId;
  c.ClientSecret = s.ClientSecret;
  c.RedirectUrl = s.AuthorizedCallbackUrl;
  c.AuthUrl = s.AuthUrl;
  c.TokenUrl = s.TokenUrl;
  if (provider == kOauthYahoo && c.AuthUrl.empty()) c.AuthUrl = kYahooDefaultAuthUrl;
  return c;
}

std::string OAuthToken::ExtraValue(const std::string& key) const {
  auto it = Extra.find(key);
  return it == Extra.end() ? std::string() : it->second;
}

bool OAuthToken::Valid(const Clock& clock) const {
  if (AccessToken.empty()) return false;
  // The comparison is strict: with Expiry 1003600 the token passes up to second 1003589 and fails
  // from 1003590 on.
  return Expiry == 0 || Expiry > clock.UnixSeconds() + kExpiryMargin;
}

std::string GetAuthorizationURL(std::string_view provider) {
  auto c = GetConfig(provider);
  if (!c) return {};
  // 24 bytes encode to exactly 32 base64url characters, with no padding. If the random source
  // fails there is no link at all, since a predictable state would not tie the callback to this
  // link.
  auto state_bytes = RandomBytes(24);
  if (!state_bytes) {
    log::Error("[GetAuthorizationURL", provider, "] no state:", state_bytes.error().message);
    return {};
  }
  IssuedState issued{std::string(provider), ""};
  std::string state = Base64UrlEncode(*state_bytes);
  // access_type and prompt are Google's parameters for getting a refresh token even on a repeated
  // consent. They go to the other providers too; OAuth servers are to ignore request parameters
  // they do not know.
  std::vector<std::pair<std::string, std::string>> query = {
      {"access_type", "offline"}, {"client_id", c->ClientId}, {"prompt", "consent"}, {"response_type", "code"},
      {"state", state}};
  if (!c->RedirectUrl.empty()) query.emplace_back("redirect_uri", c->RedirectUrl);
  if (!c->Scopes.empty()) query.emplace_back("scope", Join(c->Scopes, " "));
  if (c->Pkce) {
    auto verifier_bytes = RandomBytes(32);
    if (!verifier_bytes) return {};
    issued.verifier = Base64UrlEncode(*verifier_bytes);
    // The hash covers the encoded verifier text and not the 32 raw bytes, because the exchange
    // sends that text and the provider hashes what it receives.
    query.emplace_back("code_challenge", Base64UrlEncode(Sha256(issued.verifier)));
    query.emplace_back("code_challenge_method", "S256");
  }
  // Stored after the last step that can fail, so a failure leaves no entry behind, and before the
  // link is returned, so a callback cannot arrive ahead of its state.
  g_states.Put(state, std::move(issued));
  // The configured address may already have a query: one ending in "/auth" is continued with "?",
  // one ending in "/auth?p=x" with "&".
  const char* sep = c->AuthUrl.find('?') == std::string::npos ? "?" : "&";
  return c->AuthUrl + sep + net::FormEncode(std::move(query));
}

std::optional<std::string> AuthorizationStateProvider(const std::string& state) {
  auto issued = g_states.Peek(state);
  if (!issued) return std::nullopt;
  return issued->provider;
}

Result<OAuthToken> GetClientAuthorizationTokenFromCode(std::string_view provider, const std::string& code,
                                                       const std::string& state) {
  // Comes before the state is touched, so a call with an unknown provider key does not use the
  // state up.
  auto c = GetConfig(provider);
  if (!c) return Fail(ErrorKind::Invalid, "Not valid service provider");
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"}, {"code", code}};
  // The provider compares this with the redirect address of the link. Both come from RedirectUrl,
  // so changing the setting between the two steps makes a pending code fail.
  if (!c->RedirectUrl.empty()) form.emplace_back("redirect_uri", c->RedirectUrl);
  if (!state.empty()) {
    // The entry is taken out before the provider is compared, so a state presented for the wrong
    // provider is spent too, and a repeated callback with the same state fails.
    auto issued = g_states.Take(state);
    if (!issued || issued->provider != provider) {
      return Fail(ErrorKind::Auth, "the authorization state is unknown or expired");
    }
    if (!issued->verifier.empty()) form.emplace_back("code_verifier", issued->verifier);
  }
  // Just Google with a filled CodeTokenUrl departs from TokenUrl, and just for this exchange;
  // Refresh goes to TokenUrl for every provider.
  std::string token_url = SettingsOf(provider).CodeTokenUrl;
  if (provider != kOauthGoogle || token_url.empty()) token_url = c->TokenUrl;
  return TokenRequest(provider, *c, token_url, std::move(form), "code exchange");
}

Result<OAuthToken> GetClientAccessToken(std::string_view provider, const OAuthToken& token) {
  auto c = GetConfig(provider);
  if (!c) return Fail(ErrorKind::Invalid, "Not valid service provider");
  // The common case: the token comes back unchanged and without a request. A caller can therefore
  // store the result each time, whether or not it was refreshed.
  if (token.Valid(*Clock::System())) return token;
  return Refresh(provider, *c, token.RefreshToken);
}

Result<OAuthToken> GetClientAccessTokenByRefreshToken(std::string_view provider, const std::string& refresh_token) {
  auto c = GetConfig(provider);
  if (!c) return Fail(ErrorKind::Invalid, "Not valid service provider");
  // Expiry is not consulted, because a provider can revoke an access token while its Expiry still
  // lies ahead.
  return Refresh(provider, *c, refresh_token);
}

Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& id_token) {
  log::Info("Getting microsoft user profile from id token");
  if (id_token.empty()) return Fail(ErrorKind::Invalid, "Microsoft oauth ID token is empty");
  // An id token is header, payload and signature joined by dots, so for "h.p.s" the claims are in
  // parts[1].
  auto parts = Split(id_token, ".");
  if (parts.size() < 2) return Fail(ErrorKind::Parse, "Microsoft oauth ID token has no payload");
  // base64url, padded or not (the decoder takes both alphabets and both forms).
  auto bytes = Base64Decode(parts[1]);
  if (!bytes) return Fail(ErrorKind::Parse, "Microsoft oauth ID token payload: " + bytes.error().message);
  json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return Fail(ErrorKind::Parse, "Microsoft oauth ID token payload is not a JSON object");
  // A missing claim is no error here: texts stay empty and times 0. An empty Email is turned down
  // later, in GetOauthNormalizedProfile.
  MicrosoftOauthProfile p;
  p.Ver = Text(j, "ver");
  p.Iss = Text(j, "iss");
  p.Sub = Text(j, "sub");
  p.Aud = Text(j, "aud");
  p.Exp = Integer(j, "exp");
  p.Iat = Integer(j, "iat");
  p.Nbf = Integer(j, "nbf");
  p.DisplayName = Text(j, "name");
  p.PreferredUsername = Text(j, "preferred_username");
  p.Oid = Text(j, "oid");
  p.Email = Text(j, "email");
  p.Tid = Text(j, "tid");
  p.Aio = Text(j, "aio");
  return p;
}

Result<OauthProfile> GetOauthProfile(std::string_view provider, const OAuthToken& token) {
  log::Info("GetOauthProfile service =  ", provider);
  // Needs no request, but the token must come from an answer that carried an id token; an empty
  // one ends in an Invalid error.
  if (provider == kOauthMicrosoft) {
    auto p = GetMicrosoftOauthProfileFromIdToken(token.ExtraValue("id_token"));
    if (!p) return Fail(p.error());
    return OauthProfile(*p);
  }
  // A default OauthProfile holds monostate, so success does not mean there is a profile.
  // GetOauthNormalizedProfile answers this value with an error.
  if (provider == kOauthGoogle) return OauthProfile();
  if (provider != kOauthAol && provider != kOauthYahoo && provider != kOauthLinkedin) {
    return Fail(ErrorKind::Invalid, "Invalid Service");
  }
  std::string url = SettingsOf(provider).ProfileUrl;
  if (provider == kOauthYahoo && url.find("{guid}") != std::string::npos) {
    // Read from the token as given, before the possible refresh below: the Extra of a refreshed
    // token holds what the refresh answer sent, which may lack the guid.
    std::string guid = token.ExtraValue("xoauth_yahoo_guid");
    if (guid.empty()) return Fail(ErrorKind::Protocol, "the token answer carries no xoauth_yahoo_guid");
    // 6 is the length of "{guid}", and the first occurrence is the one replaced. Escaping keeps a
    // slash or question mark in the value from changing the path.
    url.replace(url.find("{guid}"), 6, net::PathEscape(guid));
  }
  auto valid = GetClientAccessToken(provider, token);
  if (!valid) return Fail(valid.error());
  // The query is cut off, so parameters in the address stay out of the log.
  log::Info("oauthProfileLink =  ", url.substr(0, url.find('?')));
  auto answer = BearerGet(url, valid->AccessToken);
  if (!answer) {
    log::Error("oauth erro", answer.error().message);
    return Fail(answer.error());
  }
  log::Info("oauthProfileLink status =", answer->status, "size =", answer->body.size());
  // An answer can have a good status and still have failed while its body was read; checking this
  // first reports a network error instead of a misleading parse error.
  if (!answer->read_error.empty()) return Fail(ErrorKind::Network, answer->read_error);
  if (answer->status < 200 || answer->status > 299) return Fail(AnswerError("profile endpoint", *answer));
  json j = json::parse(answer->body, nullptr, false);
  if (!j.is_object()) return Fail(ErrorKind::Parse, "profile answer is not a JSON object");
  if (provider == kOauthLinkedin) return OauthProfile(LinkedinOauthProfile{Text(j, "id"), Text(j, "publicProfileUrl")});
  // AOL and Yahoo share this type, so code further on cannot tell the two apart by the variant.
  YahooOauthProfile p;
  p.Sub = Text(j, "sub");
  p.Name = Text(j, "name");
  p.GivenName = Text(j, "givenName");
  p.FamilyName = Text(j, "familyName");
  p.Email = Text(j, "email");
  // contains has to come first, because operator[] on a non-const object would insert the missing
  // key as null. Just a JSON true counts; the text "true" leaves the address unverified.
  p.EmailVerified = j.contains("email_verified") && j["email_verified"].is_boolean() && j["email_verified"].get<bool>();
  p.Birthdate = Text(j, "birthdate");
  if (j.contains("profile_images") && j["profile_images"].is_object()) {
    for (auto it = j["profile_images"].begin(); it != j["profile_images"].end(); ++it) {
      if (it->is_string()) p.ProfileImages[it.key()] = it->get<std::string>();
    }
  }
  p.PreferredUsername = Text(j, "preferred_username");
  p.PhoneNumber = Text(j, "phone_number");
  p.NickName = Text(j, "nickname");
  p.Picture = Text(j, "picture");
  return OauthProfile(p);
}

Result<NormalizedProfile> GetOauthNormalizedProfile(const OauthProfile& profile) {
  NormalizedProfile n;
  const char* kind = nullptr;
  if (auto* g = std::get_if<GoogleOauthProfile>(&profile)) {
    n = {g->Email, g->Name};
    kind = "GoogleOauthProfile";
  } else if (auto* m = std::get_if<MicrosoftOauthProfile>(&profile)) {
    n = {m->Email, m->DisplayName};
    kind = "MicrosoftOauthProfile";
  } else if (auto* y = std::get_if<YahooOauthProfile>(&profile)) {
    n = {y->Email, y->Name};
    kind = "YahooOauthProfile";
  } else {
    // Reached by monostate (index 0) and by LinkedIn (index 4), whose profile has an id and a
    // public address but no e-mail.
    log::Error("I don't know about oauthProfile type ", profile.index());
    return Fail(ErrorKind::Invalid, "the OAuth profile gives no e-mail address");
  }
  log::Info(kind);
  // An account cannot be set up without its address; an empty one must not pass as a profile.
  if (Trim(n.Email).empty()) return Fail(ErrorKind::Protocol, "the OAuth profile gives no e-mail address");
  return n;
}

Result<ProfileByCode> GetOauthUserProfileByCode(std::string_view provider, const std::string& code,
                                                const std::string& state) {
  auto exchanged = GetClientAuthorizationTokenFromCode(provider, code, state);
  if (!exchanged) {
    log::Error("GetOauthUserProfileByCodeError", exchanged.error().message);
    return Fail(exchanged.error());
  }
  // Normally returns the new token as it is. If the answer gave a lifetime of 10 seconds or less,
  // Valid already fails and a refresh follows at once.
  auto valid = GetClientAccessToken(provider, *exchanged);
  if (!valid) return Fail(valid.error());
  auto profile = GetOauthProfile(provider, *valid);
  if (!profile) return Fail(profile.error());
  return ProfileByCode{std::move(*profile), std::move(*valid)};
}

AddressBookContactData GetAddressBookContactData(const MicrosoftOauthContact& contact) {
  AddressBookContactData d;
  // The split is at the first space: "Anna Maria Berg" gives first name "Anna" and last name
  // "Maria Berg".
  auto blank = contact.Displayname.find(' ');
  if (blank != std::string::npos) {
    d.FirstName = contact.Displayname.substr(0, blank);
    d.LastName = contact.Displayname.substr(blank + 1);
  }
  if (!contact.Emailaddresses.empty()) d.PrimaryEmail = contact.Emailaddresses.front().Address;
  d.Uid = contact.ID;
  return d;
}

OauthContactsResult GetOauthContacts(std::string_view provider, const OAuthToken& token) {
  log::Info("GetOauthContacts service =  ", provider);
  if (provider == kOauthMicrosoft) return GetMicrosoftOauthContacts(token);
  OauthContactsResult r;
  // Hands the given token back even on refusal, so a caller that stores the result's token does
  // not overwrite its own with an empty one.
  r.Token = token;
  r.Err = Error(ErrorKind::Invalid, "Invalid Service");
  return r;
}

namespace {

// An element that is not an object passes through without an exception: its fields come out empty
// and it has no addresses, so GetMicrosoftOauthContacts drops it.
MicrosoftOauthContact ContactFromJson(const json& c) {
  MicrosoftOauthContact m;
  m.OdataEtag = Text(c, "@odata.etag");
  m.ID = Text(c, "id");
  m.Createddatetime = Text(c, "createdDateTime");
  m.Lastmodifieddatetime = Text(c, "lastModifiedDateTime");
  m.Changekey = Text(c, "changeKey");
  m.Parentfolderid = Text(c, "parentFolderId");
  m.Displayname = Text(c, "displayName");
  m.Givenname = Text(c, "givenName");
  m.Middlename = Text(c, "middleName");
  m.Nickname = Text(c, "nickName");
  m.Surname = Text(c, "surname");
  m.Title = Text(c, "title");
  m.Yomigivenname = Text(c, "yomiGivenName");
  m.Yomisurname = Text(c, "yomiSurname");
  m.Yomicompanyname = Text(c, "yomiCompanyName");
  m.Generation = Text(c, "generation");
  // c is const, and there operator[] with a missing key is undefined behaviour, so the contains
  // test must stay in front.
  if (c.contains("emailAddresses") && c["emailAddresses"].is_array()) {
    for (const auto& e : c["emailAddresses"]) m.Emailaddresses.push_back({Text(e, "name"), Text(e, "address")});
  }
  return m;
}

}  // namespace

// More pages than any real address book fills (Graph pages hold 10 to 1000 contacts).
constexpr size_t kMaxContactPages = 2000;

OauthContactsResult GetMicrosoftOauthContacts(const OAuthToken& token) {
  log::Info("GetMicrosoftOauthContacts.exec");
  OauthContactsResult result;
  result.Token = token;
  // Every failure leaves through here, so a declined result has no contacts and does have an
  // error. Token is left as it stands at that moment.
  auto declined = [&result](Error e) {
    result.Status = kImportDeclined;
    result.Contacts.clear();
    result.Err = std::move(e);
    return result;
  };
  auto valid = GetClientAccessToken(kOauthMicrosoft, token);
  if (!valid) return declined(valid.error());
  // Set before the first page is read, so even a later decline hands back the refreshed token; the
  // provider may have replaced the refresh token along with it.
  result.Token = *valid;
  const std::string first = SettingsOf(kOauthMicrosoft).FeedsContactsUrl;
  const std::string host = net::UrlOrigin(first);
  if (host.empty()) return declined(Error(ErrorKind::Invalid, "no contacts address"));
  // Gathered apart from the result and moved in after the loop, so a failure on page three does
  // not hand out the contacts of the first two.
  std::vector<AddressBookContactData> contacts;
  std::string url = first;
  std::set<std::string> visited;
  while (!url.empty()) {
    // A provider whose next link leads back to a page already read has given every page of its
    // loop; one that never ends is not read on forever, and its partial list is not taken as
    // the whole address book (the import removes entries a whole list lacks).
    if (!visited.insert(url).second) {
      log::Error("GetMicrosoftOauthContacts: the next link repeats a page already read; the list ends there after",
                 visited.size(), "pages");
      break;
    }
    // The current address is already in the set, so its size is the number of the page about to be
    // read: page 2000 is still fetched, page 2001 declines before its request.
    if (visited.size() > kMaxContactPages) {
      log::Error("GetMicrosoftOauthContacts: more than", kMaxContactPages, "contact pages; the reading stops");
      return declined(Error(ErrorKind::Protocol, "the contacts listing has too many pages"));
    }
    log::Info("GetMicrosoftOauthContacts.exec -> ", "fetching contacts from ", url.substr(0, url.find('?')));
    auto answer = BearerGet(url, valid->AccessToken);
    if (!answer) return declined(answer.error());
    // Stands before the general status check, which would give "contacts endpoint answered 401" in
    // place of this fixed text.
    if (answer->status == 401) return declined(Error(ErrorKind::Auth, "authentication_failed"));
    if (!answer->read_error.empty()) return declined(Error(ErrorKind::Network, answer->read_error));
    log::Info("oauthProfileLink httpStatusCode =  ", answer->status, "size", answer->body.size());
    // An error page is no address book: importing it as an empty one would pass as approved.
    if (answer->status < 200 || answer->status > 299) return declined(AnswerError("contacts endpoint", *answer));
    json page = json::parse(answer->body, nullptr, false);
    if (!page.is_object()) return declined(Error(ErrorKind::Parse, "contacts page is not a JSON object"));
    // A page without a value array adds nothing, but its next link is still followed.
    if (page.contains("value") && page["value"].is_array()) {
      for (const auto& c : page["value"]) {
        MicrosoftOauthContact contact = ContactFromJson(c);
        // A contact without any e-mail entry is skipped and does not count as an error.
        if (!contact.Emailaddresses.empty()) contacts.push_back(GetAddressBookContactData(contact));
      }
    }
    // The last page has no next link; Text then gives an empty text, which ends the loop.
    std::string next = Text(page, "@odata.nextLink");
    // The bearer token may only go where the listing started.
    if (!next.empty() && net::UrlOrigin(next) != host) {
      return declined(Error(ErrorKind::Protocol, "contacts next page is not on the contacts host"));
    }
    url = next;
  }
  result.Status = kImportApproved;
  result.Contacts = std::move(contacts);
  result.Err.reset();
  return result;
}

}  // namespace kez::accounts
