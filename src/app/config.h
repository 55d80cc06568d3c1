// The program's own settings record: the compiled-in values, and the installation settings
// (credentials, crash-report address, base addresses) that come from conf/kestrune.json.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace kez::app {

// Fixed at build time; the values come from src/app/CMakeLists.txt.
extern const char* const BuildMode;
extern const char* const CommitId;

struct RestApiSettings {
  std::string ClientId;      // installation setting
  std::string ClientSecret;  // installation setting
  int64_t TimeOut = 360;
};

struct KezRestApiSettings {
  std::string BaseUrl;       // installation setting, ends with "/"
  std::string ClientId;      // installation setting
  std::string ClientSecret;  // installation setting
};

struct SessionSettings {
  bool SessionOn = true;
  bool EnableSetCookie = true;
  std::string SessionName = "begoosessionID";
  int64_t SessionGCMaxLifetime = 3600;
  std::string SessionProvider = "memory";
  std::string ProviderConfig = "./tmp";
};

struct LogSettings {
  bool LogEnabled = true;
};

// Google and Microsoft carry the same settings.
struct MailProviderOauthSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string ImapHost;
  std::string FeedsContactsUrl;
  std::string ProfileUrl;
  std::string AuthorizedCallbackUrl;
  std::string AuthUrl;       // installation setting: the authorization address
  std::string TokenUrl;      // installation setting: the token address (refresh)
  std::string CodeTokenUrl;  // installation setting: the code exchange's token address, when it differs
};

struct YahooOauthSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string ImapHost;
  std::string FeedsContactsUrl;
  std::string ProfileUrl;
  std::string TokenUrl;
  std::string AuthorizedCallbackUrl;
  // The authorization address; empty in the file means the provider's published one.
  std::string AuthUrl;
};

struct FacebookOauthSettings {
  std::string AppId;
  std::string ClientId;
  std::string ClientSecret;
  std::string FeedsContactsUrl;  // "" by design
};

struct TwitterOauthSettings {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AuthorizedCallbackUrl;
  std::string FeedsContactsUrl;  // "" by design
  // Installation settings: the OAuth 1.0a addresses and the account check.
  std::string RequestTokenUrl;
  std::string AuthorizeUrl;
  std::string AccessTokenUrl;
  std::string VerifyCredentialsUrl;
};

struct LinkedinOauthSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizedCallbackUrl;
  std::string ProfileUrl;
  std::string AuthUrl;   // installation setting
  std::string TokenUrl;  // installation setting
};

struct AolOauthSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string RequestAuthUrl;
  std::string TokenUrl;
  std::string AuthorizedCallbackUrl;
  std::string ProfileUrl;
};

struct OauthSettings {
  // Google calls back to the local server itself, so its callback address is fixed here.
  MailProviderOauthSettings Google{.AuthorizedCallbackUrl = "http://localhost:59269"};
  MailProviderOauthSettings Microsoft;
  YahooOauthSettings Yahoo;
  FacebookOauthSettings Facebook;
  TwitterOauthSettings Twitter;
  LinkedinOauthSettings Linkedin;
  AolOauthSettings Aol;
};

struct KezInstallationSettings {
  std::string AppIdentifier;  // installation setting: the id the service knows this client by
  std::string AppName = "Kestrune";
  std::string ApiVersion = "1.0";
};

// Fields in the order the program has always declared them. Fields marked as installation
// settings start empty here and are filled from the settings file.
struct Configuration {
  std::string AppName = "Kestrune";
  std::string AppBundleIdentifier;  // installation setting
  std::string Version = "2.2.3";
  std::string RunMode = "prod";
  std::string ServerName = "Kestrune";
  int64_t HTTPPort = 59269;
  bool Autorender = true;
  bool Copyrequestbody = true;
  bool EnableDocs = true;
  int64_t ApiPaginationItem = 25;
  std::string NoAvatarUrl = "/static/assets/no_avatar.png";
  std::string VersionUpdateIcon = "/static/assets/icon_notify.png";
  // RFC 3339 to the second, and with up to nine fraction digits (trailing zeros dropped).
  std::string KezTimeFormat = "2006-01-02T15:04:05Z07:00";
  std::string Oauth2TimeFormat = "2006-01-02T15:04:05.999999999Z07:00";
  int64_t ContactPageSize = 20;
  int64_t EmailListTextLimit = 500;
  std::string EncryptedByKestruneText = "Encrypted by Kestrune";
  std::string DefaultSignatureText;
  std::string FriendshipRequestedNotificationText = "%s wants to be your secure contact.";
  std::string FriendshipAcceptedNotificationText = "%s accepted your secure contact request.";
  bool EnableAdmin = false;
  std::string EmailAccountSetupErrorMessage =
      "We had an issue setting up your email account. Check your password and /or settings and try again. If it "
      "still doesn't work, check out the <b>Support</b> section of the app.";
  std::string EmailAccountManualSetupErrorMessage =
      "We were unable to connect to your email provider. You may want to verify the exact settings required by "
      "them, as well as your correct username and password for this email account.";
  // Built from SupportEmailAddress by LoadConfiguration (AutoConfigErrorMessage).
  std::string EmailAccountManualSetupAutoConfigErrorMessage;
  std::string CheckForUpdateUrl;         // installation setting, path "/webapp/windowsx64/update.xml"
  std::string ThunderbirdAutoconfigUrl;  // installation setting, path "/v1.1/"
  std::string NewVersionAvailableHeader = "New Version Available";
  std::string NewVersionAvailableContent = "You are currently using - %s <br> Please Download The Latest Version %s";
  int64_t ContactFetchingInterval = 10;
  int64_t NotificationFetchingInterval = 2;
  int64_t DeviceNotificationProcessInterval = 1;
  std::string PurchaseUrlPrefix;  // installation setting, ends with "/"
  uint32_t EmailPerPage = 50;
  uint32_t PrefetchEmailCount = 100;
  std::string CheckEmailTaskInterval = "0/5 * * * * *";
  double MaxAttachmentSize = 25;
  std::string UserDir = ".kez";
  std::string DefaultGlobalFont = "sans-serif";
  std::string SentryDsn;  // installation setting; empty switches crash reports off
  RestApiSettings RestApi;
  KezRestApiSettings KezRestApi;
  SessionSettings Session;
  LogSettings Log;
  OauthSettings Oauth;
  KezInstallationSettings KezInstallation;

  // Installation settings of this program beyond the record above.
  std::string SupportEmailAddress;    // named in the autoconfiguration error message
  std::string ProductUrl;             // "Comment" header of armored OpenPGP output
  std::string PasswordKeyPassphrase;  // passphrase of the local password key pair; empty by default
  std::string CaFile;                 // extra trusted CA bundle for HTTPS peers (tests point it at theirs)
  std::string ServiceSenderAddress;   // the service's own sender: only its mail may verify an account
};

// The record in use. Filled once by LoadConfiguration before any other thread exists, read-only afterwards.
inline Configuration Config;

// The autoconfiguration error message with the support address put in its place.
std::string AutoConfigErrorMessage(const std::string& support_address);

// Where the installation settings file is: $KESTRUNE_SETTINGS when set, else conf/kestrune.json
// in the install folder (the executable's folder).
std::filesystem::path InstallationSettingsPath();

// Reads an installation settings file over `config`. Only installation settings may appear in it
// (nested objects by group, text values); any other key or type is an error naming it.
Status ApplyInstallationSettings(const std::string& json_text, Configuration& config);

// Copies the compiled-in record into Config and applies the installation settings file. A missing
// file at the default place leaves the compiled-in values (logged); a file named by
// $KESTRUNE_SETTINGS that is missing, or any file that does not parse, is an error.
Status LoadConfiguration();

// The folder of the running executable.
std::filesystem::path ExecutableDir();

}  // namespace kez::app
