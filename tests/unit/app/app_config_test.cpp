// Configuration and installation settings, per-user folders, run-time keys and start-up hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "app/command_line.h"
#include "app/config.h"
#include "app/oauth_installation.h"
#include "app/folders.h"
#include "app/startup.h"
#include "pgp/ffi_cache_limits.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  // Remembers the present value, then applies the new one; nullopt unsets the variable. Only the
  // pointer to the name is kept, so the name must outlive this object, as a string literal does.
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    Apply(name, value);
  }
  ~EnvScope() {
    // Undone newest first: when one name was set several times, as KESTRUNE_SETTINGS is below, the
    // oldest saved value is applied last and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

 private:
  // Unset and empty are different states here, and the folder rules below are tested with both.
  static void Apply(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Settings are matched by their nested names, and those the text leaves out keep their built-in
// values, also within a group that is partly set, such as Oauth.
TEST(InstallationSettingsTest, AppliesNestedTextSettings) {
  Configuration c;
  auto st = ApplyInstallationSettings(R"({
    "SentryDsn": "https://0123456789abcdef0123456789abcdef@crash.example/42",
    "KezRestApi": {"BaseUrl": "https://127.0.0.1:4443/", "ClientId": "id", "ClientSecret": "secret"},
    "Oauth": {"Aol": {"TokenUrl": "https://127.0.0.1:4444/oauth2/get_token"}},
    "KezInstallation": {"AppIdentifier": "com.example.app"}
  })", c);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(c.SentryDsn, "https://0123456789abcdef0123456789abcdef@crash.example/42");
  EXPECT_EQ(c.KezRestApi.BaseUrl, "https://127.0.0.1:4443/");
  EXPECT_EQ(c.KezRestApi.ClientId, "id");
  EXPECT_EQ(c.KezRestApi.ClientSecret, "secret");
  EXPECT_EQ(c.Oauth.Aol.TokenUrl, "https://127.0.0.1:4444/oauth2/get_token");
  EXPECT_EQ(c.KezInstallation.AppIdentifier, "com.example.app");
  // Fixed values are untouched.
  EXPECT_EQ(c.KezInstallation.ApiVersion, "1.0");
  EXPECT_EQ(c.Oauth.Google.AuthorizedCallbackUrl, "http://localhost:59269");
  EXPECT_EQ(c.Version, "2.2.3");
}

// Refusal is all or nothing. Two cases pair a valid SentryDsn with a bad setting, and the record
// must still have an empty SentryDsn afterwards.
TEST(InstallationSettingsTest, RefusesWhatItMayNotSetAndChangesNothing) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Three kinds of refusal: a name that may not be set, a value that is not text, and input that
  // is no JSON object. The first two report the full dotted name, such as KezRestApi.BaseUrl, so
  // the faulty entry can be found in the file.
  std::vector<Case> cases = {
      {R"({"Version": "9.9.9"})", "unknown installation setting \"Version\""},
      {R"({"SentryDsn": "x", "HTTPPort": "1"})", "unknown installation setting \"HTTPPort\""},
      {R"({"Session": {"SessionName": "x"}})", "unknown installation setting \"Session.SessionName\""},
      {R"({"KezRestApi": {"BaseUrl": 5}})", "installation setting \"KezRestApi.BaseUrl\" must be a text"},
      {R"({"SentryDsn": "x", "KezRestApi": {"ClientId": ["a"]}})", "installation setting \"KezRestApi.ClientId\" must be a text"},
      {R"(["SentryDsn"])", "installation settings must be a JSON object"},
      {R"({"SentryDsn": )", "installation settings are not valid JSON"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so a value left by one refusal cannot hide or cause a failure
    // in the next.
    Configuration config;
    auto st = ApplyInstallationSettings(c.json, config);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message, c.error) << c.json;
    EXPECT_EQ(config.SentryDsn, "") << "a refused file must leave the record as it was: " << c.json;
  }
}

// Reads the settings file from the source tree, so an edit there that adds a refused name or drops
// a needed address fails here.
TEST(InstallationSettingsTest, ShippedFileApplies) {
  auto text = ReadFile(fs::path(KEZ_SOURCE_DIR) / "conf" / "kestrune.json");
  ASSERT_TRUE(text);
  Configuration c;
  auto st = ApplyInstallationSettings(*text, c);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(c.KezRestApi.BaseUrl.starts_with("https://"));
  EXPECT_TRUE(c.KezRestApi.BaseUrl.ends_with("/"));
  EXPECT_TRUE(c.CheckForUpdateUrl.ends_with("/webapp/windowsx64/update.xml"));
  EXPECT_TRUE(c.PurchaseUrlPrefix.ends_with("/"));
  EXPECT_EQ(c.Oauth.Google.AuthorizedCallbackUrl, "http://localhost:59269");
  EXPECT_TRUE(c.Oauth.Aol.AuthorizedCallbackUrl.ends_with("/callback/"));
  EXPECT_EQ(c.SentryDsn, "") << "crash reports stay off unless an installation sets an address";
  // Every provider address the OAuth utilities need is in the shipped file, over https; Yahoo's
  // authorization address is left to its built-in default.
  auto oauth = OAuthInstallationOf(c);
  // Yahoo is left out of this list because its empty AuthUrl would fail the https check; it is
  // checked on its own below.
  for (const auto* p : {&oauth.Google, &oauth.Microsoft, &oauth.Linkedin, &oauth.Aol}) {
    EXPECT_TRUE(p->AuthUrl.starts_with("https://")) << p->AuthUrl;
    EXPECT_TRUE(p->TokenUrl.starts_with("https://")) << p->TokenUrl;
  }
  // Google has a second token address besides TokenUrl, so both must be present in the file.
  EXPECT_TRUE(oauth.Google.CodeTokenUrl.ends_with("/oauth2/v4/token"));
  EXPECT_TRUE(oauth.Aol.AuthUrl.ends_with("/oauth2/request_auth"));
  EXPECT_TRUE(oauth.Microsoft.FeedsContactsUrl.ends_with("/v1.0/me/contacts"));
  EXPECT_EQ(oauth.Yahoo.AuthUrl, "");
  EXPECT_TRUE(oauth.Yahoo.TokenUrl.ends_with("/oauth2/get_token"));
  for (const auto* u : {&oauth.Twitter.RequestTokenUrl, &oauth.Twitter.AuthorizeUrl, &oauth.Twitter.AccessTokenUrl,
                        &oauth.Twitter.VerifyCredentialsUrl}) {
    EXPECT_TRUE(u->starts_with("https://")) << *u;
  }
}

// Follows values from the settings text through Configuration into the accounts module's own
// record. The names differ in one place: Aol's RequestAuthUrl arrives as AuthUrl, while Yahoo's is
// called AuthUrl on both sides.
TEST(InstallationSettingsTest, OAuthAddressesReachTheAccountsModule) {
  Configuration c;
  ASSERT_TRUE(ApplyInstallationSettings(R"({"Oauth": {"Aol": {"RequestAuthUrl": "https://a.example/auth",
      "TokenUrl": "https://a.example/token", "ClientSecret": "s-aol"},
      "Google": {"CodeTokenUrl": "https://g.example/v4", "TokenUrl": "https://g.example/t"},
      "Yahoo": {"AuthUrl": "https://y.example/auth"},
      "Twitter": {"VerifyCredentialsUrl": "https://t.example/verify", "ConsumerKey": "ck"}}})",
                                        c));
  auto o = OAuthInstallationOf(c);
  EXPECT_EQ(o.Aol.AuthUrl, "https://a.example/auth");
  EXPECT_EQ(o.Aol.TokenUrl, "https://a.example/token");
  EXPECT_EQ(o.Aol.ClientSecret, "s-aol");
  EXPECT_EQ(o.Google.CodeTokenUrl, "https://g.example/v4");
  EXPECT_EQ(o.Google.TokenUrl, "https://g.example/t");
  // Not in the text above, so this shows that built-in values are carried over along with the
  // configured ones.
  EXPECT_EQ(o.Google.AuthorizedCallbackUrl, "http://localhost:59269");
  EXPECT_EQ(o.Yahoo.AuthUrl, "https://y.example/auth");
  EXPECT_EQ(o.Twitter.VerifyCredentialsUrl, "https://t.example/verify");
  EXPECT_EQ(o.Twitter.ConsumerKey, "ck");
}

// The three loads run in order on the global Config: the first fills it, and the later failures
// are checked against what the first left there.
TEST(InstallationSettingsTest, LoadConfigurationFromNamedFile) {
  fs::path dir = fs::temp_directory_path() / ("kez-conf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(dir / "ok.json", R"({"SupportEmailAddress": "help@example.org"})"));
  ASSERT_TRUE(WriteFileAtomic(dir / "bad.json", R"({"AppName": "Other"})"));
  log::SetConsole(false);
  {
    // The inner block ends before the folder is removed, so the variable is restored while the
    // files it named still exist.
    EnvScope env;
    env.Set("KESTRUNE_SETTINGS", (dir / "ok.json").string());
    ASSERT_TRUE(LoadConfiguration());
    EXPECT_EQ(Config.SupportEmailAddress, "help@example.org");
    // The message is built from the support address, so loading a new address has to rebuild it as
    // well. The bytes E2 80 99 in the text below are the UTF-8 form of the curly apostrophe.
    EXPECT_EQ(Config.EmailAccountManualSetupAutoConfigErrorMessage, AutoConfigErrorMessage("help@example.org"));
    EXPECT_NE(Config.EmailAccountManualSetupAutoConfigErrorMessage.find(
                  "write us at help@example.org and we\xE2\x80\x99ll see if we can assist."),
              std::string::npos);

    env.Set("KESTRUNE_SETTINGS", (dir / "bad.json").string());
    auto bad = LoadConfiguration();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("unknown installation setting \"AppName\""), std::string::npos);
    EXPECT_EQ(Config.SupportEmailAddress, "help@example.org") << "a bad file leaves Config as it was";

    // A file that is named but absent is an error of its own kind, NotFound, and not a reason to
    // carry on with built-in values.
    env.Set("KESTRUNE_SETTINGS", (dir / "missing.json").string());
    auto missing = LoadConfiguration();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  }
  log::SetConsole(true);
  fs::remove_all(dir);
}

// The command line's options, with the defaults where none is given; words that are not options of
// the program are passed over, a bad number is refused with the option's name.
TEST(CommandLineTest, ReadsOptionsAndKeepsDefaults) {
  // Expected values come from the type itself, so changing a default limit does not break these
  // cases.
  const pgp::FfiCacheLimits defaults;
  struct Case {
    std::vector<std::string> args;
    bool console;
    size_t handles, bytes;
    int64_t idle;
  };
  // A 0 is a valid number and is kept as 0, not read as "use the default". Each option changes its
  // own limit and leaves the other two alone.
  const Case cases[] = {
      {{}, true, defaults.max_handles, defaults.max_bytes, defaults.max_idle.count()},
      {{"--no-console", "-psn_0_1234"}, false, defaults.max_handles, defaults.max_bytes, defaults.max_idle.count()},
      {{"--pgp-handle-cache=0"}, true, 0, defaults.max_bytes, defaults.max_idle.count()},
      {{"--pgp-handle-cache=4", "--pgp-handle-cache-bytes=1024", "--pgp-handle-cache-idle=30"}, true, 4, 1024, 30},
  };
  for (const auto& c : cases) {
    auto got = ParseCommandLine(c.args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->console, c.console);
    EXPECT_EQ(got->pgp_handle_cache.max_handles, c.handles);
    EXPECT_EQ(got->pgp_handle_cache.max_bytes, c.bytes);
    EXPECT_EQ(got->pgp_handle_cache.max_idle.count(), c.idle);
  }
  // The refused forms are an empty value, a negative number, a number with a unit after it, and an
  // option without any value.
  for (const char* bad : {"--pgp-handle-cache=", "--pgp-handle-cache=-1", "--pgp-handle-cache-idle=10s",
                          "--pgp-handle-cache-bytes"}) {
    auto got = ParseCommandLine({bad});
    ASSERT_FALSE(got) << bad;
    // Cuts the argument at the equals sign, so "--pgp-handle-cache-idle=10s" is looked up as
    // "--pgp-handle-cache-idle". Without an equals sign find gives npos and substr keeps the whole
    // text.
    EXPECT_NE(got.error().message.find(std::string(bad).substr(0, std::string(bad).find('='))), std::string::npos)
        << got.error().message;
  }
}

// Applying the options reaches the OpenPGP helper's cache; the defaults restore it.
TEST(CommandLineTest, ApplyBindsTheHandleCacheLimits) {
  auto options = ParseCommandLine({"--pgp-handle-cache=3", "--pgp-handle-cache-idle=5"});
  ASSERT_TRUE(options);
  ApplyCommandLine(*options);
  EXPECT_EQ(pgp::GetFfiCacheLimits().max_handles, 3u);
  EXPECT_EQ(pgp::GetFfiCacheLimits().max_idle, std::chrono::seconds(5));
  // The limits belong to the whole process, so they are put back for the tests that run after this
  // one.
  ApplyCommandLine(CommandLine{});
  EXPECT_EQ(pgp::GetFfiCacheLimits().max_handles, pgp::FfiCacheLimits{}.max_handles);
}

// An XDG variable wins when it holds an absolute path; unset or empty falls back to a folder under
// HOME. A relative path is an error rather than a fallback, and it affects only its own folder:
// the cache still resolves in that case. Without HOME there is nothing to fall back on.
TEST(UserFoldersTest, XdgRules) {
  struct Case {
    std::optional<std::string> xdg_config, xdg_cache, home;
    std::string config, cache;  // "" = error expected
  };
  std::vector<Case> cases = {
      {"/x/conf", "/x/cache", "/home/u", "/x/conf", "/x/cache"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"", "", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"relative/conf", "/x/cache", "/home/u", "", "/x/cache"},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    EnvScope env;
    // All three are set or unset in every round, so the environment of whoever runs the tests has
    // no influence.
    env.Set("XDG_CONFIG_HOME", c.xdg_config);
    env.Set("XDG_CACHE_HOME", c.xdg_cache);
    env.Set("HOME", c.home);
    auto config = UserConfigDir();
    auto cache = UserCacheDir();
    EXPECT_EQ(config ? *config : "", c.config);
    EXPECT_EQ(cache ? *cache : "", c.cache);
    // The comparison above turns an error into an empty text; this one makes sure it was an error
    // and not a success with an empty path.
    EXPECT_EQ(config.has_value(), !c.config.empty());
  }
  // Empty parts are skipped without leaving a separator, so an empty first part gives a relative
  // path and not one from the root.
  EXPECT_EQ(JoinNonEmpty("", "Kestrune", ""), fs::path("Kestrune"));
  EXPECT_EQ(JoinNonEmpty("/b", "Kestrune", "dev"), fs::path("/b/Kestrune/dev"));
}

// Collects files and folders below root as relative paths. The set sorts them, so two trees
// compare equal whatever order the file system lists them in.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

TEST(UserFoldersTest, SettlesEveryFolderOnceWithPrivateModes) {
  fs::path root = fs::temp_directory_path() / ("kez-home-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since old folders could carry
  // other modes.
  fs::remove_all(root);
  fs::create_directories(root);
  log::SetConsole(false);
  ::umask(077);
  // Each mode gets its own config and cache base, so the second round cannot pass on folders the
  // first one made.
  for (std::string mode : {"prod", "dev"}) {
    EnvScope env;
    env.Set("XDG_CONFIG_HOME", (root / mode / "config").string());
    env.Set("XDG_CACHE_HOME", (root / mode / "cache").string());
    // Config is global and the folders depend on its RunMode, so it is reset and set before they
    // are settled.
    Config = Configuration{};
    Config.RunMode = mode;
    // Only dev adds a level: its mail folder is root/dev/cache/Kestrune/dev/mail, while prod's is
    // root/prod/cache/Kestrune/mail.
    std::string level = mode == "dev" ? "/dev" : "";
    UserFolders f = SettleUserFolders();
    std::string config = (root / mode / "config").string() + "/Kestrune" + level;
    std::string cache = (root / mode / "cache").string() + "/Kestrune" + level;
    std::vector<std::pair<std::string, std::string>> keys = {
        {"AppUserConfigDir", config},
        {"AppUserCacheDir", cache},
        {"AppUserLogDir", cache + "/Logs"},
        {"kez_mail_dir", cache + "/mail"},
        {"kez_signature_attachment_dir", cache + "/mail/signature/attachment"},
        {"address_book_avatar_dir", cache + "/address_book_avatar"},
        {"BuildMode", BuildMode},
        {"CommitId", CommitId},
    };
    for (const auto& [key, value] : keys) {
      EXPECT_EQ(runtime::Get(key), value) << key;
      // These two keys hold build details rather than paths, so there is no folder to look up.
      if (key != "BuildMode" && key != "CommitId") {
        struct stat st {};
        ASSERT_EQ(::stat(value.c_str(), &st), 0) << value;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits and leaves the permissions. The umask of 077 set
        // before the loop removes group and other access, so a folder requested with 0777 also
        // ends up as 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << value;
      }
    }
    EXPECT_EQ(f.logs, fs::path(cache + "/Logs"));
    // Taken after the first run, so the comparison below shows only what the second run adds or
    // removes.
    auto before = Tree(root);
    SettleUserFolders();
    EXPECT_EQ(Tree(root), before) << "a second start creates nothing";
  }
  EXPECT_EQ(runtime::Get("YAHOO_AUTHURL"), "");
  // Puts the global record back to its built-in values, so the dev mode of the last round does not
  // reach later tests.
  Config = Configuration{};
  log::SetConsole(true);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kez::app
