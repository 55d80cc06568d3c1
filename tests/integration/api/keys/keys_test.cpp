// The key handlers through HTTP against the running program and the fake service, with keys
// made by a real gpg in the program's GnuPG home: import, generation with its progress events,
// the key tool's secret key, passphrase change, the service's keys, backup download and export.
#include <chrono>
#include <functional>
#include <thread>

#include "../../support/push_client.h"
#include "rest_program.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::HttpAnswer;
using kez::testing::ShellQuote;

class KeysTest : public kez::testing::RestProgramTest {
 protected:
  void SetUp() override {
    RestProgramTest::SetUp();
    fake_->SetUserMember("emails", R"([{"id":11,"primary":true,"address":"ada@example.org","personal":"Ada Lovelace","email_servers":[]}])");
    token_ = Login().value("access_token", "");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    // gpg may have started an agent for the home; it ends with it.
    std::system(("gpgconf --homedir " + ShellQuote(GpgHome()) + " --kill all >/dev/null 2>&1").c_str());
  }
  std::string GpgHome() const { return (run_.Root() / "home" / ".gnupg").string(); }
  std::string Gpg(const std::string& args) {
    std::filesystem::create_directories(GpgHome());
    std::filesystem::permissions(GpgHome(), std::filesystem::perms::owner_all);
    std::string cmd = "gpg --homedir " + ShellQuote(GpgHome()) + " --batch --no-tty --pinentry-mode loopback " + args;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  }
  // A gpg key of `uid` locked by `passphrase`; answers its 16-digit key id.
  std::string MakeGpgKey(const std::string& uid, const std::string& passphrase) {
    Gpg("--passphrase " + ShellQuote(passphrase) + " --quick-gen-key " + ShellQuote(uid) + " rsa2048 default never");
    std::string colons = Gpg("--with-colons --list-secret-keys " + ShellQuote(uid));
    auto at = colons.find("sec:");
    std::vector<std::string> f;
    std::string line = colons.substr(at, colons.find('\n', at) - at);
    for (size_t s = 0, e; (e = line.find(':', s)) != std::string::npos; s = e + 1) f.push_back(line.substr(s, e - s));
    return f.size() > 4 ? f[4] : "";
  }
  // Whether gpg shows every secret part of the text as protected ("skey[i]: [v4 protected]";
  // a part in the clear shows its size), with at least one secret part.
  bool ShowsProtected(const std::string& key_text) {
    const std::string packets = Gpg("--list-packets " + ShellQuote(File("packets.asc", key_text)));
    int parts = 0;
    for (size_t at = packets.find("skey["); at != std::string::npos; at = packets.find("skey[", at + 1)) {
      ++parts;
      if (packets.substr(at, packets.find('\n', at) - at).find("protected") == std::string::npos) return false;
    }
    return parts > 0;
  }
  std::string StoredPrivate(const std::string& key_id) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    SQLite::Statement q(db, "SELECT content FROM pgp_key WHERE key_type = 'private' AND purpose = 'email' AND key_id = ?");
    q.bind(1, key_id);
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }
  static std::string SqlText(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  std::string File(const std::string& name, const std::string& content) {
    auto path = run_.Root() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  HttpAnswer ImportFile(const std::string& path, const std::string& passphrase) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!passphrase.empty()) fields.push_back({"passphrase", passphrase});
    return Upload("/api/keys", {{"pgp_file", path}}, fields, token_);
  }
  int64_t Active(const std::string& type) {
    return Count("SELECT COUNT(*) FROM pgp_key WHERE pgp_key_kez_user_id = 7 AND purpose = 'email' AND is_active = 1 "
                 "AND key_type = '" + type + "'");
  }
  std::string SessionCookie() {
    auto a = Request("GET", "/api/notifications", {}, token_);
    std::string c = a.Header("set-cookie");
    return c.substr(0, c.find(';'));
  }

  std::string token_;
};

TEST_F(KeysTest, ImportOfKeyFiles) {
  const std::string key_id = MakeGpgKey("Ada <ada@example.org>", "gpg pass");
  ASSERT_EQ(key_id.size(), 16u);
  const std::string secret = Gpg("--passphrase 'gpg pass' --armor --export-secret-keys " + key_id);
  const std::string other_id = MakeGpgKey("Other <other@example.org>", "x");
  const std::string other_public = Gpg("--armor --export " + other_id);
  const std::string third_id = MakeGpgKey("Third <third@example.org>", "third");
  const std::string third_secret = Gpg("--passphrase third --armor --export-secret-keys " + third_id);
  const std::string loose_id = MakeGpgKey("Loose <loose@example.org>", "");
  const std::string loose_secret = Gpg("--passphrase '' --armor --export-secret-keys " + loose_id);

  struct Case {
    std::string name, file, passphrase;
    int status;
    std::string body_part;
  };
  const std::vector<Case> refused = {
      {"not a key", File("note.txt", "hello"), "", 400, R"({"error":"upload","error_description":"Not a valid PGP file."})"},
      {"private without passphrase", File("s.asc", secret), "", 401, "Passphrase Can not be empty"},
      {"wrong passphrase", File("s.asc", secret), "nope", 400, R"("error":"netpgp")"},
      // Any passphrase would "open" it, and it would be stored in the clear.
      {"private key without passphrase protection", File("l.asc", loose_secret), "typed anyway", 400,
       R"({"error":"netpgp","error_description":"pgp: the private key is not protected by a passphrase"})"},
      {"larger than 1 MiB", File("big.asc", "BEGIN PGP PUBLIC KEY BLOCK" + std::string(1100000, 'a')), "", 400,
       "larger than"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = ImportFile(c.file, c.passphrase);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
  }
  HttpAnswer missing = Upload("/api/keys", {{"other", File("o.asc", secret)}}, {}, token_);
  EXPECT_EQ(missing.body, R"({"error":"upload","error_description":"Pgp key file is missing."})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE pgp_key_kez_user_id = 7 AND purpose = 'email'"), 0);
  EXPECT_TRUE(fake_->RequestsTo("POST", "keys").empty());

  // A private key: stored as uploaded, its public half published, both active and referenced.
  HttpAnswer imported = ImportFile(File("s.asc", secret), "gpg pass");
  ASSERT_EQ(imported.status, 201) << imported.body;
  EXPECT_EQ(imported.Json()["key"]["key_id"].get<std::string>().size(), 16u) << imported.body;
  auto uploads = fake_->RequestsTo("POST", "keys");
  ASSERT_GE(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  EXPECT_EQ(uploads[0].body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Active("private"), 1);
  EXPECT_EQ(Active("public"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user u JOIN pgp_key k ON k.id = u.active_private_key_id "
                  "WHERE u.kez_id = 7 AND k.key_type = 'private' AND k.is_active = 1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'public' AND server_key_id > 0 AND uploaded_at > 0"), 1);
  EXPECT_TRUE(ShowsProtected(StoredPrivate(key_id)));
  const int64_t private_ref = Count("SELECT active_private_key_id FROM kez_user WHERE kez_id = 7");

  HttpAnswer again = ImportFile(File("s.asc", secret), "gpg pass");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["error_description"], "Private key already exists in Keychain");

  // A public key alone moves only the public side.
  HttpAnswer pub = ImportFile(File("p.asc", other_public), "");
  ASSERT_EQ(pub.status, 201) << pub.body;
  EXPECT_EQ(Count("SELECT active_private_key_id FROM kez_user WHERE kez_id = 7"), private_ref);
  EXPECT_EQ(Active("public"), 1);
  EXPECT_EQ(Active("private"), 1);
  EXPECT_EQ(ImportFile(File("p.asc", other_public), "").Json()["error_description"],
            "Public key already exists in Keychain");

  // The service refuses the next key, or cannot be reached: nothing of it is kept, the earlier
  // pair stays the active one with its references and its remembered passphrase.
  const std::string pairs_before = "SELECT group_concat(id || ':' || is_active || ':' || revoked_at) FROM pgp_key";
  SQLite::Database before_db(run_.Database().string(), SQLite::OPEN_READONLY);
  const std::string rows_before = before_db.execAndGet(pairs_before).getString();
  const int64_t public_ref = Count("SELECT active_public_key_id FROM kez_user WHERE kez_id = 7");
  const std::string remembered = "SELECT COALESCE(encrypted_passphrase, '') FROM account_settings WHERE kez_account_id = 7";
  const std::string remembered_before = before_db.execAndGet(remembered).getString();
  struct Refusal {
    std::string name;
    int status;
    std::string error;
  };
  for (const Refusal& c : {Refusal{"refused", 422, "invalid"}, Refusal{"unreachable", 503, "unavailable"}}) {
    SCOPED_TRACE(c.name);
    fake_->Override("POST", "keys", c.status, R"({"error":")" + c.error + R"(","error_description":"no"})");
    HttpAnswer refused_upload = ImportFile(File("t.asc", third_secret), "third");
    fake_->ClearOverrides();
    EXPECT_EQ(refused_upload.status, c.status);
    EXPECT_EQ(refused_upload.Json()["error"], c.error) << refused_upload.body;
    // The passphrase task of an import that went through would have run by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_id = '" + third_id + "'"), 0);
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet(pairs_before).getString(), rows_before);
    EXPECT_EQ(db.execAndGet(remembered).getString(), remembered_before);
    EXPECT_EQ(Count("SELECT active_private_key_id FROM kez_user WHERE kez_id = 7"), private_ref);
    EXPECT_EQ(Count("SELECT active_public_key_id FROM kez_user WHERE kez_id = 7"), public_ref);
  }
  // Once the service takes it, the same key goes in and is the user's pair.
  HttpAnswer taken = ImportFile(File("t.asc", third_secret), "third");
  ASSERT_EQ(taken.status, 201) << taken.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user u JOIN pgp_key k ON k.id = u.active_private_key_id "
                  "WHERE u.kez_id = 7 AND k.is_active = 1 AND k.key_id = '" + third_id + "'"),
            1);
  EXPECT_EQ(Active("private"), 1);
  EXPECT_EQ(Active("public"), 1);
}

TEST_F(KeysTest, GenerationPassphraseChangeExportAndTheKeyTool) {
  kez::testing::PushClient push(59269, "", SessionCookie());
  HttpAnswer made = Request("POST", "/api/keys/generate", {{"passphrase", "first pass"}}, token_);
  ASSERT_EQ(made.status, 201) << made.body;
  auto key = nlohmann::ordered_json::parse(made.body)["key"];
  EXPECT_EQ(key.begin().key(), "content");
  EXPECT_NE(key["content"].get<std::string>().find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  ASSERT_TRUE(run_.WaitUntil([&] { return push.Frames().size() >= 5; }));
  std::vector<std::string> steps;
  for (const auto& f : push.Frames()) {
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (j.is_string()) j = nlohmann::json::parse(j.get<std::string>(), nullptr, false);
    if (j.is_object() && j.value("type", "") == "PGPKEY_GENERATING") {
      EXPECT_EQ(j["data"]["success"], true);
      steps.push_back(j["data"]["step"]);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"generate", "storing", "uploading", "completed"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND is_active = 1 AND uids LIKE "
                  "'%ada@example.org%'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'public' AND is_active = 1 AND server_key_id > 0"), 1);

  // Passphrase change: a wrong old passphrase changes nothing.
  const int64_t before = Count("SELECT length(content) FROM pgp_key WHERE key_type = 'private' AND is_active = 1");
  HttpAnswer wrong = Request("PUT", "/api/keys/change_passphrase", {{"old_passphrase", "nope"}, {"new_passphrase", "n"}}, token_);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json()["no_privateKey"], false) << wrong.body;
  HttpAnswer changed = Request("PUT", "/api/keys/change_passphrase",
                               {{"old_passphrase", "first pass"}, {"new_passphrase", "second pass"}}, token_);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "true");
  EXPECT_EQ(Request("PUT", "/api/keys/change_passphrase", {{"old_passphrase", "first pass"}, {"new_passphrase", "x"}}, token_).status,
            401);
  EXPECT_GT(before, 0);

  // The export is the stored text, exactly, as a file.
  HttpAnswer exported = Request("POST", "/api/keys/export_private_key", {}, token_);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("content-disposition"), "attachment; filename=pgp.private.key.asc");
  EXPECT_EQ(exported.Header("content-type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(exported.Header("content-length"), std::to_string(exported.body.size()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND is_active = 1 AND content = " +
                  std::string("'") + exported.body + "'"),
            1);
  const std::string active_id = Request("GET", "/api/keys/public_key", {}, token_).Json()["key"]["key_id"];
  EXPECT_EQ(Request("POST", "/api/keys/" + active_id + "/export_inactive_private_key", {}, token_).status, 404);
  EXPECT_EQ(Request("GET", "/api/keys/inactive_keys", {}, token_).body, "null");

  // The key tool exports the secret key of a stored public key from the GnuPG home.
  const std::string gpg_id = MakeGpgKey("Ada <ada@example.org>", "tool pass");
  ASSERT_EQ(ImportFile(File("g.asc", Gpg("--armor --export " + gpg_id)), "").status, 201);
  struct Case {
    std::string key_id, passphrase;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {gpg_id, "wrong", 401, "Invalid passphrase provided"},
      {"ABCDEF0123456789", "tool pass", 404, ""},
      {"--help", "tool pass", 401, "KeyId"},
      {gpg_id, "tool pass", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_id + " " + c.passphrase);
    HttpAnswer a = Request("PUT", "/api/keys/store_secret_key", {{"key_id", c.key_id}, {"passphrase", c.passphrase}}, token_);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND is_active = 0 AND key_id = '" + gpg_id +
                  "' AND content LIKE '-----BEGIN PGP PRIVATE KEY BLOCK-----%'"),
            1);
  // The tool hands the key over unlocked; it is stored locked by the passphrase that opened it.
  EXPECT_TRUE(ShowsProtected(StoredPrivate(gpg_id)));
  auto inactive = Request("GET", "/api/keys/inactive_keys", {}, token_).Json();
  ASSERT_TRUE(inactive.is_array()) << inactive.dump();
  EXPECT_EQ(inactive.size(), 1u);
  HttpAnswer inactive_file = Request("POST", "/api/keys/" + gpg_id + "/export_inactive_private_key", {}, token_);
  EXPECT_EQ(inactive_file.status, 200);
  EXPECT_NE(inactive_file.body.find("PRIVATE KEY BLOCK"), std::string::npos);
  EXPECT_TRUE(ShowsProtected(inactive_file.body));
  // The active key, generated and then given a new passphrase, is exported protected too.
  EXPECT_TRUE(ShowsProtected(exported.body));
  // The secret key file of that key, imported now, makes it the user's pair (an unused row does
  // not block the import); the key tool's row holds another text and stays listed beside it.
  const std::string tool_row = StoredPrivate(gpg_id);
  HttpAnswer brought = ImportFile(File("gs.asc", Gpg("--passphrase 'tool pass' --armor --export-secret-keys " + gpg_id)),
                                  "tool pass");
  ASSERT_EQ(brought.status, 201) << brought.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND key_id = '" + gpg_id + "' AND is_active = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND key_id = '" + gpg_id +
                  "' AND is_active = 0 AND content = " + SqlText(tool_row)),
            1);
  // The tool never sees the passphrase on its command line; the log never holds it.
  EXPECT_EQ(run_.Log().find("tool pass"), std::string::npos);
  EXPECT_EQ(run_.Log().find("second pass"), std::string::npos);
}

// A generated pair the service did not take is kept: as the user's pair when the user had none,
// else inactive beside the earlier pair, which stays the user's key.
TEST_F(KeysTest, AGeneratedPairTheServiceDidNotTakeIsKeptAndReplacesNoKey) {
  kez::testing::PushClient push(59269, "", SessionCookie());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
  };
  const std::vector<Case> cases = {
      {"refused", [&] { fake_->Override("POST", "keys", 500, R"({"error":"server_error"})"); }, 500},
      {"unreachable", [&] { fake_.reset(); }, 503},
  };
  int64_t earlier_private = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t mark = push.Frames().size();
    HttpAnswer made = Request("POST", "/api/keys/generate", {{"passphrase", earlier_private ? "second pass" : "kept pass"}}, token_);
    EXPECT_EQ(made.status, c.status) << made.body;
    EXPECT_EQ(made.Json()["error"], "Api Error") << made.body;

    // The progress: every step, the upload's failure said where it happened.
    std::vector<std::pair<std::string, bool>> steps;
    ASSERT_TRUE(run_.WaitUntil(
        [&] {
          steps.clear();
          auto frames = push.Frames();
          for (size_t i = mark; i < frames.size(); ++i) {
            auto j = nlohmann::json::parse(frames[i], nullptr, false);
            if (j.is_string()) j = nlohmann::json::parse(j.get<std::string>(), nullptr, false);
            if (j.is_object() && j.value("type", "") == "PGPKEY_GENERATING") {
              steps.emplace_back(j["data"]["step"], j["data"]["success"]);
            }
          }
          return steps.size() >= 4;
        }));
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, bool>>{
                         {"generate", true}, {"storing", true}, {"uploading", false}, {"completed", true}}));

    // One active row of each kind, referenced by the user, of one key: the first generated pair
    // (not at the service) in both cases.
    EXPECT_EQ(Active("private"), 1);
    EXPECT_EQ(Active("public"), 1);
    const int64_t private_ref = Count("SELECT active_private_key_id FROM kez_user WHERE kez_id = 7");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user u JOIN pgp_key priv ON priv.id = u.active_private_key_id "
                    "JOIN pgp_key pub ON pub.id = u.active_public_key_id WHERE u.kez_id = 7 AND priv.is_active = 1 "
                    "AND pub.is_active = 1 AND priv.key_type = 'private' AND pub.key_type = 'public' "
                    "AND priv.key_id = pub.key_id AND COALESCE(pub.server_key_id, 0) = 0 "
                    "AND priv.uids LIKE '%ada@example.org%'"),
              1);
    if (earlier_private != 0) {
      EXPECT_EQ(private_ref, earlier_private);
      // The second pair is kept, inactive and locked, beside it.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND purpose = 'email' AND is_active = 0 "
                      "AND id <> " + std::to_string(earlier_private)),
                1);
    }
    earlier_private = private_ref;
  }
  auto inactive = Request("GET", "/api/keys/inactive_keys", {}, token_).Json();
  ASSERT_EQ(inactive.size(), 1u);
  // The kept pair unlocks with its passphrase: changing that passphrase works on it.
  HttpAnswer changed = Request("PUT", "/api/keys/change_passphrase",
                               {{"old_passphrase", "kept pass"}, {"new_passphrase", "newer pass"}}, token_);
  EXPECT_EQ(changed.status, 200) << changed.body;

  // Its public key is not published while its private half is not the key in use: refused
  // before the service is asked (which is unreachable here, and would answer 503).
  HttpAnswer offered = Request("POST", "/api/keys/upload_public_key", {{"secret_key", inactive[0]["KeyId"].get<std::string>()}}, token_);
  EXPECT_EQ(offered.status, 409) << offered.body;
  EXPECT_EQ(offered.Json()["error"], "netpgp") << offered.body;
}

// A private row an earlier version stored in the clear (laid here by SQL, as no path writes one
// any more) is never exported or backed up so; a passphrase change locks every such row, the
// inactive ones too, with the new passphrase.
TEST_F(KeysTest, APrivateKeyStoredInTheClearIsNeverServedSoUntilItIsLocked) {
  const std::string key_id = MakeGpgKey("Ada <ada@example.org>", "ada pass");
  ASSERT_EQ(ImportFile(File("s.asc", Gpg("--passphrase 'ada pass' --armor --export-secret-keys " + key_id)), "ada pass").status,
            201);
  const std::string loose_id = MakeGpgKey("Loose <loose@example.org>", "");
  const std::string clear = Gpg("--passphrase '' --armor --export-secret-keys " + loose_id);
  ASSERT_FALSE(ShowsProtected(clear));
  // The active row holds the clear key, as such a row records it.
  const std::string colons = Gpg("--with-colons --fingerprint " + loose_id);
  const size_t fpr = colons.find("\nfpr:::::::::") + 13;
  const std::string loose_fingerprint = colons.substr(fpr, colons.find(':', fpr) - fpr);
  ASSERT_EQ(loose_fingerprint.size(), 40u) << colons;
  Exec("UPDATE pgp_key SET content = " + SqlText(clear) + ", key_id = '" + loose_id + "', fingerprint = '" +
       loose_fingerprint + "' WHERE key_type = 'private' AND key_id = '" + key_id + "'");
  Exec("INSERT INTO pgp_key (pgp_key_kez_user_id, key_id, key_type, purpose, is_active, content) VALUES (7, '" + loose_id +
       "', 'private', 'email', 0, " + SqlText(clear) + ")");
  fake_->ClearRequests();

  HttpAnswer exported = Request("POST", "/api/keys/export_private_key", {}, token_);
  EXPECT_EQ(exported.status, 409);
  EXPECT_EQ(exported.Json()["error"], "netpgp") << exported.body;
  EXPECT_EQ(exported.body.find("PRIVATE KEY"), std::string::npos);
  // A backup that backed nothing up says so.
  HttpAnswer backup = Request("POST", "/api/keys/upload_private_key", {}, token_);
  EXPECT_EQ(backup.status, 409);
  EXPECT_EQ(backup.Json()["error"], "netpgp") << backup.body;
  EXPECT_TRUE(fake_->RequestsTo("POST", "keys").empty());
  EXPECT_EQ(Request("POST", "/api/keys/" + loose_id + "/export_inactive_private_key", {}, token_).status, 409);

  HttpAnswer changed = Request("PUT", "/api/keys/change_passphrase",
                               {{"old_passphrase", "whatever was typed"}, {"new_passphrase", "now locked"}}, token_);
  ASSERT_EQ(changed.status, 200) << changed.body;
  exported = Request("POST", "/api/keys/export_private_key", {}, token_);
  ASSERT_EQ(exported.status, 200);
  EXPECT_TRUE(ShowsProtected(exported.body));
  HttpAnswer inactive = Request("POST", "/api/keys/" + loose_id + "/export_inactive_private_key", {}, token_);
  ASSERT_EQ(inactive.status, 200) << inactive.body;
  EXPECT_TRUE(ShowsProtected(inactive.body));
  // Backed up now, the active key counts.
  backup = Request("POST", "/api/keys/upload_private_key", {}, token_);
  EXPECT_EQ(backup.status, 202);
  EXPECT_EQ(backup.body, R"({"submitted":1})");
}

TEST_F(KeysTest, KeysAtTheServiceAndTheBackupDownload) {
  const std::string backup_id = MakeGpgKey("Ada <ada@example.org>", "backup pass");
  const std::string backup = Gpg("--passphrase 'backup pass' --armor --export-secret-keys " + backup_id);
  nlohmann::json keys = nlohmann::json::array();
  keys.push_back({{"id", 77}, {"active", true}, {"key_type", "private"}, {"purpose", "email"}, {"key_id", backup_id},
                  {"content", backup}, {"time_to_live", 0}, {"uploaded_at", "2024-01-02T03:04:05Z"}});
  keys.push_back({{"id", 78}, {"active", true}, {"key_type", "public"}, {"purpose", "email"}, {"key_id", backup_id},
                  {"content", Gpg("--armor --export " + backup_id)}, {"time_to_live", 0},
                  {"uploaded_at", "2024-01-02T03:04:05Z"}});
  fake_->SetKeys(keys.dump());

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;  // exact, or "" for any
  };
  const std::vector<Case> cases = {
      {"GET", "/api/keys/private_key/exists", {}, 200, R"({"exists":true})"},
      {"PUT", "/api/keys/77", {}, 401, ""},
      {"GET", "/api/keys/sync", {}, 200, R"({"success":true,"key_found":true,"synched":false})"},
      {"POST", "/api/keys/download_private_key", {{"passphrase", "wrong"}}, 401, ""},
      {"POST", "/api/keys/download_private_key", {}, 401, ""},
      {"POST", "/api/keys/download_private_key", {{"passphrase", "backup pass"}}, 200, R"({"success":true})"},
      {"POST", "/api/keys/download_private_key", {{"passphrase", "backup pass"}}, 406, ""},
      {"GET", "/api/keys/sync", {}, 200, R"({"success":true,"key_found":true,"synched":true})"},
      {"POST", "/api/keys/upload_private_key", {{"time_to_live", "3600"}}, 202, R"({"submitted":1})"},
      {"DELETE", "/api/keys/private_key", {}, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpAnswer a = Request(c.method, c.path, c.fields, token_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'private' AND is_active = 1 AND is_synced = 1 "
                  "AND key_id = '" + backup_id + "'"),
            1);
  auto sent = fake_->RequestsTo("POST", "keys");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"time_to_live\":3600"), std::string::npos) << sent[0].body;
  EXPECT_EQ(Request("GET", "/api/keys", {}, token_).Json()["keys"][0]["id"], 78);
  // The service refusing every backup is a failure, answered with its status and error.
  fake_->Override("POST", "keys", 422, R"({"error":"invalid","error_description":"no"})");
  HttpAnswer refused = Request("POST", "/api/keys/upload_private_key", {}, token_);
  fake_->ClearOverrides();
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.Json()["error"], "invalid") << refused.body;
  EXPECT_EQ(Request("GET", "/api/keys/abc", {}, token_).status, 404);
  EXPECT_EQ(fake_->RequestsTo("GET", "keys/0").size(), 1u);  // a word asks for key 0
}

}  // namespace
