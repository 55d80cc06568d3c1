// The user's key rows through HTTP against the running program, a real Dovecot and the fake
// service, with keys made by gpg: every public row and every service record keeps its own key
// whatever the user does after a backup download or a public-key import, and a key the user held
// once is not imported again as new.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "mail_program.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::Form;
using kez::testing::HttpAnswer;
using kez::testing::MailProgram;
using kez::testing::ShellQuote;
using nlohmann::json;

class KeyRowsTest : public kez::testing::ProgramSuite<KeyRowsTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) {
    std::string err = p.Start({"a", "b"});
    if (!err.empty()) return err;
    // The user's first mail account, which the keys' user ids follow.
    return p.AddMailAccount("a", "", 0).error;
  }

 protected:
  void SetUp() override {
    ProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    P().Exec("DELETE FROM pgp_key WHERE purpose = 'email'; "
             "UPDATE kez_user SET active_public_key_id = 0, active_private_key_id = 0 WHERE kez_id = 7");
    Service().SetKeys("[]");
    Service().ClearOverrides();
    Service().ClearRequests();
  }
  static void TearDownTestSuite() {
    std::system(("gpgconf --homedir " + ShellQuote(Home()) + " --kill all >/dev/null 2>&1").c_str());
    ProgramSuite::TearDownTestSuite();
  }

  static std::string Home() { return (P().Run().Root() / "key-rows-gnupg").string(); }
  static std::string Gpg(const std::string& args) {
    std::filesystem::create_directories(Home());
    std::filesystem::permissions(Home(), std::filesystem::perms::owner_all);
    const std::string cmd = "gpg --homedir " + ShellQuote(Home()) + " --batch --no-tty --pinentry-mode loopback " + args;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  }
  static std::string File(const std::string& name, const std::string& content) {
    const auto path = P().Run().Root() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // The primary fingerprint of an armored key text, as gpg reads it.
  static std::string FingerprintOf(const std::string& key_text) {
    const std::string colons =
        Gpg("--with-colons --import-options show-only --import " + ShellQuote(File("probe.asc", key_text)) + " 2>/dev/null");
    const auto at = colons.find("\nfpr:");
    if (at == std::string::npos) return "";
    const auto start = colons.find_first_not_of(':', at + 5);
    return colons.substr(start, colons.find(':', start) - start);
  }
  struct GpgKey {
    std::string key_id, fingerprint, secret, pub;
  };
  // A key of "Ada <a@mail.test>" made by gpg, locked by `passphrase`.
  static GpgKey MakeKey(const std::string& comment, const std::string& passphrase) {
    const std::string uid = "Ada (" + comment + ") <a@mail.test>";
    Gpg("--passphrase " + ShellQuote(passphrase) + " --quick-gen-key " + ShellQuote(uid) + " rsa2048 default never");
    GpgKey k;
    k.pub = Gpg("--armor --export " + ShellQuote("=" + uid));
    k.secret = Gpg("--passphrase " + ShellQuote(passphrase) + " --armor --export-secret-keys " + ShellQuote("=" + uid));
    k.fingerprint = FingerprintOf(k.pub);
    k.key_id = k.fingerprint.size() >= 16 ? k.fingerprint.substr(k.fingerprint.size() - 16) : "";
    return k;
  }
  static HttpAnswer Import(const std::string& text, const std::string& passphrase) {
    std::string args = "-X POST -H " + ShellQuote(std::string("Authorization: Bearer ") + kez::testing::kClientToken) +
                       " -F " + ShellQuote("pgp_file=@" + File("import.asc", text));
    if (!passphrase.empty()) args += " -F " + ShellQuote("passphrase=" + passphrase);
    return kez::testing::Curl(args + " " + kez::testing::LocalUrl("/api/keys"), P().Run().Root());
  }
  static int64_t Count(const std::string& sql) { return P().Count(sql); }
  static std::string Text(const std::string& sql) { return P().Text(sql); }
  // The service id of the user's public row of a key.
  static int64_t RecordOf(const GpgKey& k) {
    return Count("SELECT COALESCE(MAX(server_key_id), 0) FROM pgp_key WHERE key_type = 'public' AND key_id = '" +
                 k.key_id + "'");
  }
  static json ServiceKey(int64_t id, bool active, const std::string& type, const GpgKey& k) {
    return {{"id", id},          {"active", active},     {"key_type", type},
            {"purpose", "email"}, {"key_id", k.key_id},  {"content", type == "private" ? k.secret : k.pub},
            {"time_to_live", 0}, {"uploaded_at", "2026-12-01T10:00:00Z"}};
  }

  static inline const std::string kPassE = "E-Pass-5521", kPassG = "G-Pass-8830";
};

// After a backup download of a key made on another device, or with a public key imported alone,
// the user ids change (a key sync, a new mail account): each public row keeps the key it holds,
// and each service record gets only its own key.
TEST_F(KeyRowsTest, EveryPublicRowAndServiceRecordKeepsItsOwnKey) {
  const GpgKey e = MakeKey("here", kPassE), g = MakeKey("other device", kPassG), p = MakeKey("public only", "p");
  ASSERT_FALSE(e.fingerprint.empty() || g.fingerprint.empty() || p.fingerprint.empty());
  constexpr int64_t kBackupG = 5101, kRecordG = 5102;

  auto sync_uids = [&](const std::string& passphrase) {
    HttpAnswer a = P().Call("POST", "/api/keys/sync_uids", Form({{"passphrase", passphrase}}));
    EXPECT_EQ(a.status, 201) << a.body;
  };
  auto new_account = [&] {
    auto added = P().AddMailAccount("b", "", 0);
    ASSERT_EQ(added.error, "");
    // The key step of the set-up runs beside it: its user id shows on the private row.
    ASSERT_TRUE(P().WaitUntil(
        [&] { return Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND uids LIKE '%b@mail.test%'") > 0; }))
        << P().Run().Log();
  };
  struct Case {
    std::string name;
    bool download;  // else a public key imported alone
    std::function<void()> trigger;
  };
  // The new mail account goes last: it stays set up.
  const std::vector<Case> cases = {
      {"backup download, then a user-id sync", true, [&] { sync_uids(kPassG); }},
      {"public key imported alone, then a user-id sync", false, [&] { sync_uids(kPassE); }},
      {"backup download, then a new mail account", true, new_account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HttpAnswer imported = Import(e.secret, kPassE);
    ASSERT_EQ(imported.status, 201) << imported.body;
    std::map<int64_t, std::string> record_key{{RecordOf(e), e.fingerprint}};
    if (c.download) {
      // G was made and backed up elsewhere; the service lists it as the user's active key.
      Service().SetKeys(json::array({ServiceKey(RecordOf(e), false, "public", e), ServiceKey(kBackupG, true, "private", g),
                                     ServiceKey(kRecordG, true, "public", g)})
                            .dump());
      record_key[kRecordG] = g.fingerprint;
      ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
      HttpAnswer downloaded = P().Call("POST", "/api/keys/download_private_key", Form({{"passphrase", kPassG}}));
      ASSERT_EQ(downloaded.status, 200) << downloaded.body;
      // The downloaded key is the active pair whole.
      EXPECT_EQ(Text("SELECT pub.key_id || ':' || priv.key_id FROM kez_user u JOIN pgp_key pub ON pub.id = "
                     "u.active_public_key_id JOIN pgp_key priv ON priv.id = u.active_private_key_id WHERE u.kez_id = 7 "
                     "AND pub.is_active = 1 AND priv.is_active = 1 AND pub.key_type = 'public'"),
                g.key_id + ":" + g.key_id);
    } else {
      ASSERT_EQ(Import(p.pub, "").status, 201);
      record_key[RecordOf(p)] = p.fingerprint;
    }
    Service().ClearRequests();
    c.trigger();
    if (HasFatalFailure()) return;

    SQLite::Database db(P().Run().Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    SQLite::Statement rows(db, "SELECT key_id, fingerprint, content FROM pgp_key WHERE key_type = 'public' AND purpose = 'email'");
    int public_rows = 0;
    while (rows.executeStep()) {
      ++public_rows;
      SCOPED_TRACE("public row of " + rows.getColumn(0).getString());
      EXPECT_EQ(FingerprintOf(rows.getColumn(2).getString()), rows.getColumn(1).getString());
    }
    EXPECT_GE(public_rows, 2);
    int puts_to_g = 0;
    for (const auto& r : Service().Requests()) {
      if (r.method != "PUT" || !r.path.starts_with("keys/")) continue;
      const int64_t id = std::stoll(r.path.substr(5));
      SCOPED_TRACE(r.method + " " + r.path);
      ASSERT_TRUE(record_key.count(id)) << "a record of no key of the user";
      EXPECT_EQ(FingerprintOf(json::parse(r.body)["content"].get<std::string>()), record_key[id]);
      if (id == kRecordG) ++puts_to_g;
    }
    // The changed user ids reach the record of the key that changed.
    if (c.download) {
      EXPECT_GE(puts_to_g, 1);
    }
  }
}

// A key the user held and replaced is his still: bringing it again answers "already exists" and
// publishes nothing, whether or not it was ever backed up.
TEST_F(KeyRowsTest, AReplacedKeyIsNotImportedAgainAsNew) {
  const GpgKey e = MakeKey("first", kPassE), f = MakeKey("second", "F-Pass-1902");
  ASSERT_EQ(Import(e.secret, kPassE).status, 201);
  ASSERT_EQ(Import(f.secret, "F-Pass-1902").status, 201);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND is_active = 0 AND key_id = '" + e.key_id + "'"), 1);
  Service().ClearRequests();

  HttpAnswer again = Import(e.secret, kPassE);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.Json()["error_description"], "Private key already exists in Keychain") << again.body;
  EXPECT_TRUE(Service().RequestsTo("POST", "keys").empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND key_id = '" + e.key_id + "'"), 1);
  EXPECT_EQ(Text("SELECT k.key_id FROM kez_user u JOIN pgp_key k ON k.id = u.active_private_key_id WHERE u.kez_id = 7"),
            f.key_id);
}

// An import whose POST reached the service while its answer was lost: the service made its
// record. Brought again, the key takes that record instead of posting a second one, and a key
// sync finds it stored, in either order: one record of the key, and one public row carrying it.
TEST_F(KeyRowsTest, AnImportWhoseAnswerWasLostLeavesOneRecordAtTheService) {
  struct Case {
    std::string name;
    bool sync_first;
  };
  const std::vector<Case> cases = {{"the re-import, then a key sync", false}, {"a key sync, then the re-import", true}};
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const GpgKey k = MakeKey("cut " + std::to_string(++made), kPassE);
    ASSERT_FALSE(k.fingerprint.empty());
    auto sync = [] {
      HttpAnswer a = P().Call("GET", "/api/keys/sync");
      EXPECT_EQ(a.status, 200) << a.body;
    };
    Service().LoseAnswer("POST", "keys");
    HttpAnswer cut = Import(k.secret, kPassE);
    EXPECT_EQ(cut.status, 503) << cut.body;
    if (c.sync_first) sync();
    HttpAnswer again = Import(k.secret, kPassE);
    ASSERT_EQ(again.status, 201) << again.body;
    if (!c.sync_first) sync();

    std::vector<int64_t> records;
    for (const auto& r : json::parse(Service().Keys()))
      if (r["key_id"] == k.key_id) records.push_back(r["id"].get<int64_t>());
    ASSERT_EQ(records.size(), 1u) << Service().Keys();
    EXPECT_EQ(Service().RequestsTo("POST", "keys").size(), 1u);
    const std::string of_key = " FROM pgp_key WHERE key_type = 'public' AND key_id = '" + k.key_id + "'";
    EXPECT_EQ(Count("SELECT COUNT(*)" + of_key), 1);
    EXPECT_EQ(Count("SELECT server_key_id" + of_key), records[0]);
    // The pair is the user's key, its public row the one of the record.
    EXPECT_EQ(Text("SELECT pub.server_key_id || ':' || priv.key_id FROM kez_user u JOIN pgp_key pub ON pub.id = "
                   "u.active_public_key_id JOIN pgp_key priv ON priv.id = u.active_private_key_id WHERE u.kez_id = 7 "
                   "AND pub.is_active = 1 AND priv.is_active = 1 AND priv.key_type = 'private'"),
              std::to_string(records[0]) + ":" + k.key_id);
  }
}

}  // namespace
