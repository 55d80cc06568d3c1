// Loading the configuration: the compiled-in record plus the installation settings file.
#include "app/config.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

#ifndef KEZ_BUILD_MODE
// Builds the settings record in a local copy and publishes it as Config once everything has
// succeeded. LoadConfiguration finds the JSON file, ApplyInstallationSettings parses it, and
// ApplyObject walks its nested objects, turning each leaf into a dotted path. That path is looked
// up in a fixed table whose accessors return a reference to the matching member, so the table
// decides what a file may change. Errors travel back up with the file's path added, and Config
// then keeps its previous contents.
#define KEZ_BUILD_MODE "LinuxApp"
#endif
#ifndef KEZ_COMMIT_ID
#define KEZ_COMMIT_ID "unknown"
#endif

namespace kez::app {

// Both macros are string literals here, so the pointers are set before any dynamic initialisation
// runs and other static objects may read them.
const char* const BuildMode = KEZ_BUILD_MODE;
const char* const CommitId = KEZ_COMMIT_ID;

namespace {

using Accessor = std::function<std::string&(Configuration&)>;

// Makes one table row: the path as written in the file and a lambda that picks the member from
// whichever Configuration it is given. Because the record is a parameter, the same table can write
// to a scratch copy. The path and the member are separate arguments, so nothing checks that they
// agree.
#define KEZ_SETTING(path, member) {path, [](Configuration& c) -> std::string& { return c.member; }}

// Every setting the installation file may supply, by its dotted path in the file.
const std::vector<std::pair<std::string, Accessor>>& InstallationSettings() {
  // Built on the first call and kept for the life of the program, which keeps the pointers handed
  // out by FindSetting valid. A member without a row here cannot be set from the file: its path is
  // reported as unknown.
  static const std::vector<std::pair<std::string, Accessor>> table = {
      KEZ_SETTING("AppBundleIdentifier", AppBundleIdentifier),
      KEZ_SETTING("CheckForUpdateUrl", CheckForUpdateUrl),
      KEZ_SETTING("ThunderbirdAutoconfigUrl", ThunderbirdAutoconfigUrl),
      KEZ_SETTING("PurchaseUrlPrefix", PurchaseUrlPrefix),
      KEZ_SETTING("SentryDsn", SentryDsn),
      KEZ_SETTING("SupportEmailAddress", SupportEmailAddress),
      KEZ_SETTING("ProductUrl", ProductUrl),
      KEZ_SETTING("PasswordKeyPassphrase", PasswordKeyPassphrase),
      KEZ_SETTING("CaFile", CaFile),
      KEZ_SETTING("ServiceSenderAddress", ServiceSenderAddress),
      KEZ_SETTING("RestApi.ClientId", RestApi.ClientId),
      KEZ_SETTING("RestApi.ClientSecret", RestApi.ClientSecret),
      KEZ_SETTING("KezRestApi.BaseUrl", KezRestApi.BaseUrl),
      KEZ_SETTING("KezRestApi.ClientId", KezRestApi.ClientId),
      KEZ_SETTING("KezRestApi.ClientSecret", KezRestApi.ClientSecret),
      KEZ_SETTING("KezInstallation.AppIdentifier", KezInstallation.AppIdentifier),
      KEZ_SETTING("Oauth.Google.ClientId", Oauth.Google.ClientId),
      KEZ_SETTING("Oauth.Google.ClientSecret", Oauth.Google.ClientSecret),
      KEZ_SETTING("Oauth.Google.ImapHost", Oauth.Google.ImapHost),
      KEZ_SETTING("Oauth.Google.FeedsContactsUrl", Oauth.Google.FeedsContactsUrl),
      KEZ_SETTING("Oauth.Google.ProfileUrl", Oauth.Google.ProfileUrl),
      KEZ_SETTING("Oauth.Google.AuthorizedCallbackUrl", Oauth.Google.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Google.AuthUrl", Oauth.Google.AuthUrl),
      KEZ_SETTING("Oauth.Google.TokenUrl", Oauth.Google.TokenUrl),
      KEZ_SETTING("Oauth.Google.CodeTokenUrl", Oauth.Google.CodeTokenUrl),
      KEZ_SETTING("Oauth.Microsoft.ClientId", Oauth.Microsoft.ClientId),
      KEZ_SETTING("Oauth.Microsoft.ClientSecret", Oauth.Microsoft.ClientSecret),
      KEZ_SETTING("Oauth.Microsoft.ImapHost", Oauth.Microsoft.ImapHost),
      KEZ_SETTING("Oauth.Microsoft.FeedsContactsUrl", Oauth.Microsoft.FeedsContactsUrl),
      KEZ_SETTING("Oauth.Microsoft.ProfileUrl", Oauth.Microsoft.ProfileUrl),
      KEZ_SETTING("Oauth.Microsoft.AuthorizedCallbackUrl", Oauth.Microsoft.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Microsoft.AuthUrl", Oauth.Microsoft.AuthUrl),
      KEZ_SETTING("Oauth.Microsoft.TokenUrl", Oauth.Microsoft.TokenUrl),
      KEZ_SETTING("Oauth.Yahoo.ClientId", Oauth.Yahoo.ClientId),
      KEZ_SETTING("Oauth.Yahoo.ClientSecret", Oauth.Yahoo.ClientSecret),
      KEZ_SETTING("Oauth.Yahoo.ImapHost", Oauth.Yahoo.ImapHost),
      KEZ_SETTING("Oauth.Yahoo.FeedsContactsUrl", Oauth.Yahoo.FeedsContactsUrl),
      KEZ_SETTING("Oauth.Yahoo.ProfileUrl", Oauth.Yahoo.ProfileUrl),
      KEZ_SETTING("Oauth.Yahoo.TokenUrl", Oauth.Yahoo.TokenUrl),
      KEZ_SETTING("Oauth.Yahoo.AuthorizedCallbackUrl", Oauth.Yahoo.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Yahoo.AuthUrl", Oauth.Yahoo.AuthUrl),
      KEZ_SETTING("Oauth.Facebook.AppId", Oauth.Facebook.AppId),
      KEZ_SETTING("Oauth.Facebook.ClientId", Oauth.Facebook.ClientId),
      KEZ_SETTING("Oauth.Facebook.ClientSecret", Oauth.Facebook.ClientSecret),
      KEZ_SETTING("Oauth.Twitter.ConsumerKey", Oauth.Twitter.ConsumerKey),
      KEZ_SETTING("Oauth.Twitter.ConsumerSecret", Oauth.Twitter.ConsumerSecret),
      KEZ_SETTING("Oauth.Twitter.AuthorizedCallbackUrl", Oauth.Twitter.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Twitter.RequestTokenUrl", Oauth.Twitter.RequestTokenUrl),
      KEZ_SETTING("Oauth.Twitter.AuthorizeUrl", Oauth.Twitter.AuthorizeUrl),
      KEZ_SETTING("Oauth.Twitter.AccessTokenUrl", Oauth.Twitter.AccessTokenUrl),
      KEZ_SETTING("Oauth.Twitter.VerifyCredentialsUrl", Oauth.Twitter.VerifyCredentialsUrl),
      KEZ_SETTING("Oauth.Linkedin.ClientId", Oauth.Linkedin.ClientId),
      KEZ_SETTING("Oauth.Linkedin.ClientSecret", Oauth.Linkedin.ClientSecret),
      KEZ_SETTING("Oauth.Linkedin.AuthorizedCallbackUrl", Oauth.Linkedin.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Linkedin.ProfileUrl", Oauth.Linkedin.ProfileUrl),
      KEZ_SETTING("Oauth.Linkedin.AuthUrl", Oauth.Linkedin.AuthUrl),
      KEZ_SETTING("Oauth.Linkedin.TokenUrl", Oauth.Linkedin.TokenUrl),
      KEZ_SETTING("Oauth.Aol.ClientId", Oauth.Aol.ClientId),
      KEZ_SETTING("Oauth.Aol.ClientSecret", Oauth.Aol.ClientSecret),
      KEZ_SETTING("Oauth.Aol.RequestAuthUrl", Oauth.Aol.RequestAuthUrl),
      KEZ_SETTING("Oauth.Aol.TokenUrl", Oauth.Aol.TokenUrl),
      KEZ_SETTING("Oauth.Aol.AuthorizedCallbackUrl", Oauth.Aol.AuthorizedCallbackUrl),
      KEZ_SETTING("Oauth.Aol.ProfileUrl", Oauth.Aol.ProfileUrl),
  };
  return table;
}
#undef KEZ_SETTING

// Compares the whole path, case included, and returns null when no row matches; the caller turns
// that into the error.
const Accessor* FindSetting(const std::string& path) {
  for (const auto& [name, accessor] : InstallationSettings()) {
    if (name == path) return &accessor;
  }
  return nullptr;
}

// Recurses with the path so far as prefix, which is empty at the top level. For {"Oauth":
// {"Google": {"ClientId": "x"}}} the calls get the prefixes "", "Oauth" and "Oauth.Google", and
// the leaf is looked up as "Oauth.Google.ClientId". Values are written as they are met, so an
// error can leave the given record partly changed; callers pass a copy.
Status ApplyObject(const nlohmann::json& object, const std::string& prefix, Configuration& config) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    // Objects are entered before any lookup, so a group name needs no row of its own and an empty
    // group is accepted whatever its name.
    if (it->is_object()) {
      KEZ_CHECK(ApplyObject(*it, path, config));
      continue;
    }
    const Accessor* accessor = FindSetting(path);
    // The name is tested before the type, so an unknown key holding a number is reported as
    // unknown rather than as not being a text.
    if (!accessor) return Fail(ErrorKind::Invalid, Sprintf("unknown installation setting %q", path));
    if (!it->is_string()) return Fail(ErrorKind::Invalid, Sprintf("installation setting %q must be a text", path));
    (*accessor)(config) = it->get<std::string>();
  }
  return Ok();
}

}  // namespace

// The result is HTML, with markup and an entity in it, so it has to be shown as HTML and not as
// plain text.
std::string AutoConfigErrorMessage(const std::string& support_address) {
  return "Bummer. \xF0\x9F\x98\xA2 &nbsp;Although we followed standards to the letter, many email providers have "
         "little idiosyncrasies that must be dealt with. Frustrating, we know!<br><br>\n\t\t\tPlease recheck your "
         "settings. We\xE2\x80\x99re also collecting info on providers on our website and forums that may help. If no "
         "luck, feel free to write us at " +
         support_address + " and we\xE2\x80\x99ll see if we can assist.";
}

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Reached when the link cannot be read, for instance where /proc is not mounted. The overload
  // taking ec reports failure through it instead of throwing.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path InstallationSettingsPath() {
  const char* env = std::getenv("KESTRUNE_SETTINGS");
  // A variable that is set but empty counts as unset. A relative path is used as given and so
  // depends on the working directory, unlike the default below.
  if (env && *env) return env;
  return ExecutableDir() / "conf" / "kestrune.json";
}

Status ApplyInstallationSettings(const std::string& json_text, Configuration& config) {
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // line converts into a Status.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return Fail(ErrorKind::Parse, "installation settings are not valid JSON");
  if (!doc.is_object()) return Fail(ErrorKind::Parse, "installation settings must be a JSON object");
  Configuration updated = config;
  KEZ_CHECK(ApplyObject(doc, "", updated));
  config = std::move(updated);  // all or nothing: a bad file leaves the record as it was
  return Ok();
}

// Must run before code that reads Config, such as initSentry, which takes the crash-report address
// and the version from it.
Status LoadConfiguration() {
  log::Info("LoadConfiguration");
  Configuration config;
  auto path = InstallationSettingsPath();
  // Repeats the test in InstallationSettingsPath, and the two must stay in step: this flag decides
  // whether a missing file is an error or just a warning.
  bool named = std::getenv("KESTRUNE_SETTINGS") && *std::getenv("KESTRUNE_SETTINGS");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = ReadFile(path);
    if (!text) return Fail(text.error().Wrap("installation settings " + path.string()));
    auto applied = ApplyInstallationSettings(*text, config);
    if (!applied) return Fail(applied.error().Wrap("installation settings " + path.string()));
  } else if (named) {
    return Fail(ErrorKind::NotFound, "installation settings " + path.string() + ": no such file");
  } else {
    log::Warning("No installation settings at", path.string() + "; service addresses and credentials are empty");
  }
  // Has to follow the settings file, since the support address is empty in the compiled-in record.
  // It also runs when no file was found.
  config.EmailAccountManualSetupAutoConfigErrorMessage = AutoConfigErrorMessage(config.SupportEmailAddress);
  Config = std::move(config);
  return Ok();
}

}  // namespace kez::app
