// The user's key rows through HTTP against the running program, a real Dovecot and the fake
// service, with keys made by gpg: every public row and every service record keeps its own key
// whatever the user does after a backup download or a public-key import, and a key the user held
// once is not imported again as new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "mail_program.h"
#include "util/text.h"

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
    for (const auto& home : {Home(), OtherHome()})
      std::system(("gpgconf --homedir " + ShellQuote(home) + " --kill all >/dev/null 2>&1").c_str());
    ProgramSuite::TearDownTestSuite();
  }

  static std::string Home() { return (P().Run().Root() / "key-rows-gnupg").string(); }
  // The keyring of another device of the user.
  static std::string OtherHome() { return (P().Run().Root() / "key-rows-gnupg-other").string(); }
  static std::string GpgCommand(const std::string& args, const std::string& home = Home()) {
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    return "gpg --homedir " + ShellQuote(home) + " --batch --no-tty --pinentry-mode loopback " + args;
  }
  static std::string Gpg(const std::string& args) { return Shell(GpgCommand(args)); }
  // The command's output, and whether it ended with status 0.
  static std::pair<std::string, bool> RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return {out, ::pclose(p) == 0};
  }
  static std::string Shell(const std::string& cmd) {
    auto [out, ok] = RunCommand(cmd);
    EXPECT_TRUE(ok) << cmd;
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
  // A key of "Ada <a@mail.test>" made by gpg, locked by `passphrase`; made a day ago where
  // `a_day_ago`, so that signatures can be made over it at an earlier time than now.
  static GpgKey MakeKey(const std::string& comment, const std::string& passphrase, bool a_day_ago = false) {
    const std::string uid = "Ada (" + comment + ") <a@mail.test>";
    const std::string make = "--passphrase " + ShellQuote(passphrase) + (a_day_ago ? FakedTime(86400) : "") +
                             " --quick-gen-key " + ShellQuote(uid) + " rsa2048 default never";
    // On a loaded machine gpg's agent now and then fails to unlock the key it has just made for its
    // self-signature ("Corrupted protection"), and no key is stored: the test's tool failing, not
    // the program, so the key is made once more.
    if (!RunCommand(GpgCommand(make)).second) Gpg(make);
    GpgKey k;
    k.pub = Gpg("--armor --export " + ShellQuote("=" + uid));
    k.secret = Gpg("--passphrase " + ShellQuote(passphrase) + " --armor --export-secret-keys " + ShellQuote("=" + uid));
    k.fingerprint = FingerprintOf(k.pub);
    k.key_id = k.fingerprint.size() >= 16 ? k.fingerprint.substr(k.fingerprint.size() - 16) : "";
    return k;
  }
  // The public key of `k` as gpg holds it after a change of its own: "renew" gives it a new
  // expiry, "revoke" revokes it with the revocation certificate gpg made with the key. The key
  // material and fingerprint stay; the signatures differ.
  static std::string Changed(const GpgKey& k, const std::string& passphrase, const std::string& change) {
    if (change == "renew") {
      Gpg("--passphrase " + ShellQuote(passphrase) + " --quick-set-expire " + k.fingerprint + " 2y");
    } else {
      std::ifstream in(std::filesystem::path(Home()) / "openpgp-revocs.d" / (k.fingerprint + ".rev"));
      std::string cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // gpg guards the stored certificate against an import by mistake with a leading colon.
      const auto at = cert.find(":-----BEGIN");
      EXPECT_NE(at, std::string::npos) << "no revocation certificate of " << k.fingerprint;
      if (at != std::string::npos) cert.erase(at, 1);
      Gpg("--import " + ShellQuote(File("revocation.asc", cert)) + " 2>/dev/null");
    }
    std::string changed = Gpg("--armor --export " + k.fingerprint);
    EXPECT_NE(changed, k.pub) << change;
    return changed;
  }
  // gpg's option to act `seconds_ago`.
  static std::string FakedTime(int64_t seconds_ago) {
    return " --faked-system-time " + std::to_string(int64_t(std::time(nullptr)) - seconds_ago);
  }
  // Makes `revoker` a designated revoker of `k` with gpg's addrevoker, which writes a direct-key
  // signature of its own for each revoker, `seconds_ago`.
  static void AddRevoker(const GpgKey& k, const std::string& passphrase, const GpgKey& revoker, int64_t seconds_ago,
                         const std::string& home = Home()) {
    Shell("printf 'addrevoker\\n%s\\ny\\nsave\\n' " + revoker.fingerprint + " | " +
          GpgCommand("--command-fd 0 --passphrase " + ShellQuote(passphrase) + FakedTime(seconds_ago) + " --edit-key " +
                     k.fingerprint,
                     home) +
          " 2>/dev/null");
  }
  // The designated revokers of a key text as gpg reads them ("rvk" lines), by fingerprint, sorted.
  static std::vector<std::string> RevokersOf(const std::string& key_text) {
    std::vector<std::string> out;
    const std::string colons =
        Gpg("--with-colons --import-options show-only --import " + ShellQuote(File("probe.asc", key_text)) + " 2>/dev/null");
    for (const auto& line : kez::Split(colons, "\n")) {
      const auto fields = kez::Split(line, ":");
      if (fields.size() > 9 && fields[0] == "rvk") out.push_back(fields[9]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The key ids of the signatures gpg finds in a key text.
  static std::string SignersOf(const std::string& key_text) {
    return Shell("gpg --list-packets " + ShellQuote(File("packets.asc", key_text)) + " | grep '^:signature packet:'");
  }
  // The signatures gpg finds in a key text, each by its signer, creation time and class.
  static std::set<std::string> SignaturesOf(const std::string& key_text) {
    std::set<std::string> out;
    std::string signer;
    for (const auto& line : kez::Split(Shell("gpg --list-packets " + ShellQuote(File("packets.asc", key_text))), "\n")) {
      if (line.starts_with(":")) signer = line.starts_with(":signature packet:") ? line : "";
      else if (!signer.empty() && line.find(" created ") != std::string::npos) out.insert(signer + line);
    }
    return out;
  }
  // `k` with the user ids this program gives the user's key, "Ada Lovelace <address>" for each of
  // his mail accounts, so that a user-id sync after an import of it has nothing to do.
  static GpgKey WithUsersUserIds(GpgKey k, const std::string& passphrase) {
    const std::string addresses =
        Text("SELECT group_concat(email_account_email, ' ') FROM email_account WHERE email_account_kez_user_id = 7");
    EXPECT_NE(addresses.find("a@mail.test"), std::string::npos) << addresses;
    for (const auto& address : kez::Split(addresses, " "))
      Gpg("--passphrase " + ShellQuote(passphrase) + " --quick-add-uid " + k.fingerprint + " " +
          ShellQuote("Ada Lovelace <" + address + ">"));
    k.pub = Gpg("--armor --export " + k.fingerprint);
    k.secret = Gpg("--passphrase " + ShellQuote(passphrase) + " --armor --export-secret-keys " + k.fingerprint);
    return k;
  }
  // The public key of `k` as gpg holds it with another user id, one no mail account has.
  static std::string WithAnotherUserId(const GpgKey& k, const std::string& passphrase) {
    Gpg("--passphrase " + ShellQuote(passphrase) + " --quick-add-uid " + k.fingerprint + " 'Ada Elsewhere <elsewhere@mail.test>'");
    return Gpg("--armor --export " + k.fingerprint);
  }
  // A key text as sq writes it: its packets sorted (user ids by their text), where gpg keeps the
  // order they came in.
  static std::string InSqOrder(const std::string& text) {
    const std::string sorted = Shell("sq keyring merge " + ShellQuote(File("to-sort.asc", text)));
    EXPECT_NE(sorted.find("-----BEGIN PGP"), std::string::npos) << sorted;
    auto user_ids = [](const std::string& key_text) {
      return Shell("gpg --list-packets " + ShellQuote(File("packets.asc", key_text)) + " | grep '^:user ID packet:'");
    };
    EXPECT_NE(user_ids(sorted), user_ids(text)) << "the same packet order";
    return sorted;
  }
  // The user-id packets gpg finds in a key text.
  static std::string UserIdsIn(const std::string& key_text) {
    return Shell("gpg --list-packets " + ShellQuote(File("packets.asc", key_text)) + " | grep '^:user ID packet:' || true");
  }
  // When the key expires as gpg reads a text of it (the expiry field of its "pub" line).
  static std::string ExpiryOf(const std::string& key_text) {
    const std::string colons =
        Gpg("--with-colons --import-options show-only --import " + ShellQuote(File("probe.asc", key_text)) + " 2>/dev/null");
    for (const auto& line : kez::Split(colons, "\n")) {
      const auto fields = kez::Split(line, ":");
      if (fields.size() > 6 && fields[0] == "pub") return std::string(fields[6]);
    }
    return "";
  }
  // The text of the service's record with that id; empty when it holds none.
  static std::string RecordText(int64_t id) {
    for (const auto& r : json::parse(Service().Keys()))
      if (r["id"] == id) return r["content"].get<std::string>();
    return "";
  }
  // Another device's PUT: the record with that id holds `text` from now on.
  static void PutThere(int64_t id, const std::string& text) {
    auto listed = json::parse(Service().Keys());
    for (auto& r : listed)
      if (r["id"] == id) r["content"] = text;
    Service().SetKeys(listed.dump());
  }
  // The user's key as another device holds it: `k` imported there, then changed by gpg's
  // `command` (its passphrase given); answers the public key as that device exports it.
  static std::string ChangedThere(const GpgKey& k, const std::string& passphrase, const std::string& command) {
    Shell(GpgCommand("--import " + ShellQuote(File("there.asc", k.secret)) + " 2>/dev/null", OtherHome()));
    Shell(GpgCommand("--passphrase " + ShellQuote(passphrase) + " " + command + " 2>/dev/null", OtherHome()));
    return Shell(GpgCommand("--armor --export " + k.fingerprint, OtherHome()));
  }
  // Removes the user's mail account of that name where a case before left it set up (the key rows
  // are gone by then: the removal changes no key).
  static void WithoutAccount(const std::string& name) {
    const std::string id = Text("SELECT COALESCE(MAX(id), 0) FROM email_account WHERE email_account_email = '" +
                                MailProgram::Address(name) + "'");
    if (id != "0") ASSERT_EQ(P().Call("DELETE", "/api/email_addresses/" + id).status, 204);
  }
  // The content of the user's active public row.
  static std::string ActivePublicText() {
    return Text("SELECT pub.content FROM kez_user u JOIN pgp_key pub ON pub.id = u.active_public_key_id WHERE "
                "u.kez_id = 7");
  }
  static bool Revoked(const std::string& key_text) {
    const std::string colons =
        Gpg("--with-colons --import-options show-only --import " + ShellQuote(File("probe.asc", key_text)) + " 2>/dev/null");
    return colons.starts_with("pub:r:") || colons.find("\npub:r:") != std::string::npos;
  }
  // Every key row and every record at the service, to compare before and after a step.
  static std::string KeysHeld() {
    return Text("SELECT group_concat(id || ':' || key_type || ':' || is_active || ':' || was_active || ':' || "
                "server_key_id || ':' || content, '|') FROM pgp_key WHERE purpose = 'email'") +
           Service().Keys();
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
    bool download;     // else a public key imported alone
    bool uids_change;  // else the key in use has the user id of every mail account already
    std::function<void()> trigger;
  };
  // The new mail account goes last: it stays set up.
  const std::vector<Case> cases = {
      {"backup download, then a user-id sync", true, false, [&] { sync_uids(kPassG); }},
      {"public key imported alone, then a user-id sync", false, false, [&] { sync_uids(kPassE); }},
      {"backup download, then a new mail account", true, true, new_account},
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
    // The changed user ids reach the record of the key that changed; a key whose user ids stay
    // as they were is sent nowhere.
    if (c.download && c.uids_change) {
      EXPECT_GE(puts_to_g, 1);
    }
    if (!c.uids_change) {
      for (const auto& r : Service().Requests()) EXPECT_FALSE(r.method == "PUT" && r.path.starts_with("keys/")) << r.path;
    }
  }
}

// A key the user held and replaced is his still: bringing it again answers "already exists" and
// publishes nothing, whether or not it was ever backed up, and whether it came with its private
// half or as a public key alone. So is a key made elsewhere that a key sync stored, brought in
// another text of it (renewed, revoked): the stored row and the service's record keep their text
// and nothing changes, since the import neither took the new text nor published it.
TEST_F(KeyRowsTest, AReplacedKeyIsNotImportedAgainAsNew) {
  struct Case {
    std::string name;
    bool public_only;
    std::string type, refusal;
    std::string change;  // empty: imported here and replaced; else listed, synced and brought changed
  };
  const std::vector<Case> cases = {
      {"key pair", false, "private", "Private key already exists in Keychain", ""},
      {"public key alone", true, "public", "Public key already exists in Keychain", ""},
      {"a synced key brought renewed", true, "public", "Public key already exists in Keychain", "renew"},
      {"a synced key brought revoked", true, "public", "Public key already exists in Keychain", "revoke"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string n = std::to_string(++made);
    const GpgKey e = MakeKey("first " + n, kPassE), f = MakeKey("second " + n, "F-Pass-1902");
    auto import = [&](const GpgKey& k, const std::string& passphrase) {
      return c.public_only ? Import(k.pub, "") : Import(k.secret, passphrase);
    };
    const std::string rows_of_e = "SELECT COUNT(*) FROM pgp_key WHERE key_type = '" + c.type + "' AND key_id = '" + e.key_id + "'";
    std::string brought = c.public_only ? e.pub : e.secret;
    const GpgKey* in_use = &f;
    if (c.change.empty()) {
      ASSERT_EQ(import(e, kPassE).status, 201);
      ASSERT_EQ(import(f, "F-Pass-1902").status, 201);
      ASSERT_EQ(Count(rows_of_e + " AND is_active = 0"), 1);
    } else {
      Service().SetKeys(json::array({ServiceKey(5301, true, "public", e)}).dump());
      ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
      ASSERT_EQ(Count(rows_of_e + " AND is_active = 1 AND server_key_id = 5301"), 1);
      brought = Changed(e, kPassE, c.change);
      in_use = &e;
    }
    const std::string held = KeysHeld();
    Service().ClearRequests();

    HttpAnswer again = c.public_only ? Import(brought, "") : Import(brought, kPassE);
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.Json()["error_description"], c.refusal) << again.body;
    EXPECT_TRUE(Service().RequestsTo("POST", "keys").empty());
    EXPECT_TRUE(Service().RequestsTo("PUT", "keys/5301").empty());
    EXPECT_EQ(Count(rows_of_e), 1);
    EXPECT_EQ(KeysHeld(), held);
    const std::string reference = c.public_only ? "active_public_key_id" : "active_private_key_id";
    EXPECT_EQ(Text("SELECT k.key_id FROM kez_user u JOIN pgp_key k ON k.id = u." + reference + " WHERE u.kez_id = 7"),
              in_use->key_id);
  }
}

// An import whose POST reached the service while its answer was lost: the service made its
// record. Brought again, the key takes that record instead of posting a second one, and a key
// sync finds it stored, in either order and whatever the sync wrote on the row meanwhile: one
// record of the key, one public row carrying it, the key active. A key list that cannot be read
// at the re-import posts nothing and keeps nothing; the next try reads it again. Two records of
// one key that an earlier version left are not made two rows. A key whose record the user deleted
// at the service after a key sync stored it is posted again, and its row takes the new record.
// Two texts of one key are one key whatever they hold: a key the service lists in another text
// (another tool's packet order, more user ids, a renewal) and a key sync stored is taken with its
// record when the user brings it, and a text that adds nothing to the record changes nothing: no
// POST, no PUT, the row keeps its text. A later record that adds a revocation is merged into the
// key's one row.
TEST_F(KeyRowsTest, AnImportWhoseAnswerWasLostLeavesOneRecordAtTheService) {
  enum Start {
    kCut,            // the import's answer is lost
    kTwoRecords,     // no cut: the service holds two records of the key already
    kDeleted,        // no cut: the service lists the key, and the user deletes its record after the sync
    kRevokedLater,   // no cut: after the import the service lists a second record, of the key revoked
    kSqOrder,        // the service lists the key, which the user brings in another tool's packet order
    kMoreUserIds,    // the service lists the key with a user id more than the file brought
    kRenewed,        // the service lists the key renewed; the file brought is from before the renewal
    kRevokers,       // the service lists the key with two designated revokers and a friend's certification
                     // made after the file brought; the file lacks the user id of the user's mail account
    kOtherRevoker,   // the service lists the key with a designated revoker another device added; the file
                     // brought has another one, added earlier here
  };
  struct Case {
    std::string name;
    bool public_only;   // else the private key
    bool sync_first;    // a key sync before the re-import, else after it
    bool list_fails;    // the key list's answer is lost once, at the re-import
    Start start;
  };
  const std::vector<Case> cases = {
      {"the re-import, then a key sync", false, false, false, kCut},
      {"a key sync, then the re-import", false, true, false, kCut},
      {"public key: a key sync, then the re-import", true, true, false, kCut},
      {"public key: the key list fails at the re-import", true, false, true, kCut},
      {"a key sync, then the key list fails at the re-import", false, true, true, kCut},
      {"public key: two records of the key listed", true, false, false, kTwoRecords},
      {"public key: a key sync, the record deleted at the service, then the re-import", true, true, false, kDeleted},
      {"public key: a second record of the key revoked, then a key sync", true, false, false, kRevokedLater},
      {"a key sync, then the private key in gpg's packet order, listed in sq's", false, true, false, kSqOrder},
      {"public key: a key sync, then the key in sq's packet order, listed in gpg's", true, true, false, kSqOrder},
      {"a key sync, then a private key file with a user id fewer", false, true, false, kMoreUserIds},
      {"a key sync, then an older backup of the private key", false, true, false, kRenewed},
      {"public key: a key sync, then an older text", true, true, false, kRenewed},
      {"a key sync, then the private key file of a key with two designated revokers, and a user-id sync", false, true,
       false, kRevokers},
      {"a key sync of a designated revoker added elsewhere, then a private key file with an older one", false, true,
       false, kOtherRevoker},
  };
  // The service lists the key in its own text; the user brings the file.
  const auto listed_text = [](Start start) { return start >= kSqOrder; };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const bool revokers_case = c.start == kRevokers || c.start == kOtherRevoker;
    GpgKey k = MakeKey("cut " + std::to_string(++made), kPassE, revokers_case);
    ASSERT_FALSE(k.fingerprint.empty());
    std::string text = c.public_only ? k.pub : k.secret;
    const std::string passphrase = c.public_only ? "" : kPassE;
    std::string listed;
    std::vector<std::string> revokers;
    std::string friend_key_id;
    if (c.start == kRevokers) {
      // One revoker added an hour ago, the other now: two direct-key self-signatures of their own.
      int64_t ago = 3600;
      for (const char* name : {"revoker one", "revoker two"}) {
        const GpgKey revoker = MakeKey(name + std::string(" ") + std::to_string(made), "R-Pass", true);
        AddRevoker(k, kPassE, revoker, ago);
        revokers.push_back(revoker.fingerprint);
        ago = 0;
      }
      std::sort(revokers.begin(), revokers.end());
      k.secret = Gpg("--passphrase " + ShellQuote(kPassE) + " --armor --export-secret-keys " + k.fingerprint);
      text = k.secret;
      // Listed later: certified by a friend, and renewed (the file's self-signature superseded).
      const GpgKey friend_key = MakeKey("friend " + std::to_string(made), "F-Pass");
      Gpg("--passphrase F-Pass -u " + friend_key.fingerprint + " --quick-sign-key " + k.fingerprint + " 2>/dev/null");
      friend_key_id = friend_key.key_id;
      listed = Changed(k, kPassE, "renew");
      ASSERT_EQ(RevokersOf(listed), revokers);
      ASSERT_NE(SignersOf(listed).find(friend_key_id), std::string::npos);
    } else if (c.start == kOtherRevoker) {
      // The key, with the user id of the user's mail account, goes to another device, which adds
      // a revoker now; here one was added an hour ago. Neither text holds the other's.
      k = WithUsersUserIds(k, kPassE);
      const GpgKey here = MakeKey("revoker here " + std::to_string(made), "R-Pass", true),
                   elsewhere = MakeKey("revoker elsewhere " + std::to_string(made), "R-Pass", true);
      Shell(GpgCommand("--passphrase " + ShellQuote(kPassE) + " --import " + ShellQuote(File("moved.asc", k.secret)) + " " +
                           ShellQuote(File("revoker.asc", elsewhere.pub)) + " 2>/dev/null",
                       OtherHome()));
      AddRevoker(k, kPassE, elsewhere, 0, OtherHome());
      listed = Shell(GpgCommand("--armor --export " + k.fingerprint, OtherHome()));
      AddRevoker(k, kPassE, here, 3600);
      k.secret = Gpg("--passphrase " + ShellQuote(kPassE) + " --armor --export-secret-keys " + k.fingerprint);
      text = k.secret;
      ASSERT_EQ(RevokersOf(listed), std::vector<std::string>{elsewhere.fingerprint});
      ASSERT_EQ(RevokersOf(text), std::vector<std::string>{here.fingerprint});
      revokers = {here.fingerprint, elsewhere.fingerprint};
      std::sort(revokers.begin(), revokers.end());
    } else if (listed_text(c.start)) {
      k = WithUsersUserIds(k, kPassE);
      text = c.public_only ? k.pub : k.secret;
      if (c.start == kSqOrder) {
        // A user id that sorts before the one added last: sq puts it first.
        k.pub = WithAnotherUserId(k, kPassE);
        k.secret = Gpg("--passphrase " + ShellQuote(kPassE) + " --armor --export-secret-keys " + k.fingerprint);
        text = c.public_only ? k.pub : k.secret;
        listed = c.public_only ? k.pub : InSqOrder(k.pub);
        if (c.public_only) text = InSqOrder(k.pub);
      } else {
        listed = c.start == kMoreUserIds ? WithAnotherUserId(k, kPassE) : Changed(k, kPassE, "renew");
      }
    }
    const std::string of_key = " FROM pgp_key WHERE key_type = 'public' AND key_id = '" + k.key_id + "'";
    auto sync = [] {
      HttpAnswer a = P().Call("GET", "/api/keys/sync");
      EXPECT_EQ(a.status, 200) << a.body;
    };
    HttpAnswer cut;
    if (c.start == kTwoRecords) {
      Service().SetKeys(json::array({ServiceKey(5201, true, "public", k), ServiceKey(5202, true, "public", k)}).dump());
    } else if (c.start == kDeleted) {
      // Made on another device: the same key under an armor header of its own.
      json listed = ServiceKey(5203, true, "public", k);
      listed["content"] = std::string(k.pub).insert(k.pub.find('\n') + 1, "Comment: made on another device\n");
      Service().SetKeys(json::array({listed}).dump());
    } else if (listed_text(c.start)) {
      json record = ServiceKey(5204, true, "public", k);
      record["content"] = listed;
      Service().SetKeys(json::array({record}).dump());
    } else if (c.start == kRevokedLater) {
    } else {
      Service().LoseAnswer("POST", "keys");
      cut = Import(text, passphrase);
      EXPECT_EQ(cut.status, 503) << cut.body;
    }
    if (c.sync_first) sync();
    if (c.start == kDeleted) {
      ASSERT_EQ(Count("SELECT COUNT(*)" + of_key + " AND server_key_id = 5203"), 1);
      HttpAnswer gone = P().Call("DELETE", "/api/keys/5203");
      ASSERT_EQ(gone.status, 204) << gone.body;
    }
    if (c.list_fails) {
      const int64_t rows_before = Count("SELECT COUNT(*) FROM pgp_key WHERE key_id = '" + k.key_id + "'");
      Service().LoseAnswer("GET", "keys");
      HttpAnswer unread = Import(text, passphrase);
      EXPECT_EQ(unread.status, cut.status);
      EXPECT_EQ(unread.body, cut.body);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_id = '" + k.key_id + "'"), rows_before);
      EXPECT_EQ(Service().RequestsTo("POST", "keys").size(), 1u);
    }
    const std::string held = listed_text(c.start) ? Text("SELECT content" + of_key) : "";
    if (listed_text(c.start)) ASSERT_TRUE(held == listed) << "the key sync stores the record's text";
    HttpAnswer again = Import(text, passphrase);
    ASSERT_EQ(again.status, 201) << again.body;
    if (c.start == kRevokedLater) {
      json keys = json::parse(Service().Keys());
      json revoked = ServiceKey(5205, true, "public", k);
      revoked["content"] = Changed(k, kPassE, "revoke");
      keys.push_back(revoked);
      Service().SetKeys(keys.dump());
    }
    if (!c.sync_first || listed_text(c.start)) sync();
    if (revokers_case) {
      // The record lacks what the file brought (the older revoker), or the user-id sync gave the
      // key the user id of the mail account: the text sent, the key's row and the record hold the
      // merge whole, both revokers (and the friend's certification) with it.
      const auto puts = Service().RequestsTo("PUT", "keys/5204");
      ASSERT_FALSE(puts.empty());
      const std::vector<std::pair<std::string, std::string>> texts = {
          {"the text sent", json::parse(puts.back().body)["content"].get<std::string>()},
          {"the key's row", Text("SELECT content" + of_key)},
          {"the service's record", json::parse(Service().Keys())[0]["content"].get<std::string>()}};
      const auto listed_signatures = SignaturesOf(listed), brought_signatures = SignaturesOf(text);
      for (const auto& [what, t] : texts) {
        SCOPED_TRACE(what);
        const auto held = SignaturesOf(t);
        EXPECT_TRUE(std::includes(held.begin(), held.end(), listed_signatures.begin(), listed_signatures.end()));
        EXPECT_TRUE(std::includes(held.begin(), held.end(), brought_signatures.begin(), brought_signatures.end()));
        EXPECT_EQ(RevokersOf(t), revokers);
        if (c.start == kRevokers) EXPECT_NE(SignersOf(t).find(friend_key_id), std::string::npos);
        EXPECT_NE(t.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos);
        EXPECT_NE(Shell("gpg --list-packets " + ShellQuote(File("packets.asc", t))).find("\"Ada Lovelace <a@mail.test>\""),
                  std::string::npos);
      }
    } else if (listed_text(c.start)) {
      // Nothing the file brought was new: the row and the record keep their text.
      EXPECT_TRUE(Service().RequestsTo("PUT", "keys/5204").empty());
      EXPECT_EQ(Text("SELECT content" + of_key), held);
      EXPECT_EQ(json::parse(Service().Keys())[0]["content"], listed);
    }
    if (c.start == kRevokedLater) {
      EXPECT_TRUE(Revoked(Text("SELECT content" + of_key))) << "the key's row takes the revocation";
      for (const auto& r : Service().Requests()) EXPECT_FALSE(r.method == "PUT" && r.path.starts_with("keys/")) << r.path;
    }

    std::vector<int64_t> records;
    for (const auto& r : json::parse(Service().Keys()))
      if (r["key_id"] == k.key_id) records.push_back(r["id"].get<int64_t>());
    const bool two_records = c.start == kTwoRecords || c.start == kRevokedLater;
    const bool posted = c.start == kCut || c.start == kDeleted || c.start == kRevokedLater;
    ASSERT_EQ(records.size(), two_records ? 2u : 1u) << Service().Keys();
    EXPECT_EQ(Service().RequestsTo("POST", "keys").size(), posted ? 1u : 0u);
    EXPECT_EQ(Count("SELECT COUNT(*)" + of_key), 1);
    EXPECT_EQ(Count("SELECT server_key_id" + of_key), records[0]);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pgp_key WHERE key_type = 'public' AND is_active = 1 AND purpose = 'email'"), 1);
    // The key is the user's key, its public row the one of the record.
    EXPECT_EQ(Text("SELECT pub.server_key_id || ':' || pub.key_id FROM kez_user u JOIN pgp_key pub ON pub.id = "
                   "u.active_public_key_id WHERE u.kez_id = 7 AND pub.is_active = 1"),
              std::to_string(records[0]) + ":" + k.key_id);
    if (!c.public_only) {
      EXPECT_EQ(Text("SELECT priv.key_id FROM kez_user u JOIN pgp_key priv ON priv.id = u.active_private_key_id WHERE "
                     "u.kez_id = 7 AND priv.is_active = 1 AND priv.key_type = 'private'"),
                k.key_id);
    }
  }
}

// The user took the user id of account b off his key here (the account removed); another device
// sets b up again (or for the first time): the service lists it, and the key's record holds b's
// user id signed there. This device has not read the account list yet. No road here takes the user
// id off the record: a key sync, a user-id sync, a key sync while the service's account list
// cannot be read. Once the list is read, the key's row takes the user id too, and nothing is sent.
TEST_F(KeyRowsTest, AnAccountSetUpAgainElsewhereKeepsItsUserIdBeforeTheAccountListIsReadHere) {
  const std::string b = "<b@mail.test>";
  struct Case {
    std::string name;
    std::string road;  // "sync": a key sync; "sync_uids": a user-id sync
    bool list_fails;   // the service's account list answers 503 meanwhile
    bool taken_off_here = true;  // else b was never an account here
  };
  const std::vector<Case> cases = {
      {"set up for the first time there, a key sync", "sync", false, false},
      {"a key sync", "sync", false},
      {"a user-id sync", "sync_uids", false},
      {"a key sync while the service's account list cannot be read", "sync", true},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(WithoutAccount("b"));
    const GpgKey k = WithUsersUserIds(MakeKey("set up again " + std::to_string(++made), kPassE), kPassE);
    ASSERT_EQ(Import(k.secret, kPassE).status, 201);
    const int64_t record = RecordOf(k);
    ASSERT_GT(record, 0);
    // A user-id sync with nothing to do; its passphrase is the session's from now on, for the
    // account set-up and removal.
    ASSERT_EQ(P().Call("POST", "/api/keys/sync_uids", Form({{"passphrase", kPassE}})).status, 201);
    ASSERT_TRUE(Service().RequestsTo("PUT", "keys/" + std::to_string(record)).empty());
    if (c.taken_off_here) {
      auto added = P().AddMailAccount("b", "", 0);
      ASSERT_EQ(added.error, "");
      ASSERT_TRUE(P().WaitUntil([&] { return UserIdsIn(RecordText(record)).find(b) != std::string::npos; }))
          << P().Run().Log();
      ASSERT_EQ(P().Call("DELETE", "/api/email_addresses/" + std::to_string(added.id)).status, 204);
      ASSERT_EQ(UserIdsIn(RecordText(record)).find(b), std::string::npos) << "the removal reaches the record";
    }
    ASSERT_EQ(UserIdsIn(ActivePublicText()).find(b), std::string::npos);

    // The other device: the account set up there again, and the key's record sent the key with it.
    Service().AddAddress("b@mail.test");
    const std::string there =
        ChangedThere(k, kPassE, "--quick-add-uid " + k.fingerprint + " " + ShellQuote("Ada Lovelace " + b));
    ASSERT_NE(UserIdsIn(there).find(b), std::string::npos);
    PutThere(record, there);
    Service().ClearRequests();
    if (c.list_fails) Service().Override("GET", "emails", 503, "");
    if (c.road == "sync") {
      ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
    } else {
      HttpAnswer a = P().Call("POST", "/api/keys/sync_uids", Form({{"passphrase", kPassE}}));
      ASSERT_EQ(a.status, 201) << a.body;
    }
    Service().ClearOverrides();
    EXPECT_NE(UserIdsIn(RecordText(record)).find(b), std::string::npos) << "the record keeps b's user id";
    for (const auto& r : Service().RequestsTo("PUT", "keys/" + std::to_string(record)))
      EXPECT_NE(UserIdsIn(json::parse(r.body)["content"].get<std::string>()).find(b), std::string::npos)
          << "a PUT without b's user id";

    // The account list read here: the key's row takes the user id, and the record is sent nothing.
    Service().ClearRequests();
    ASSERT_EQ(P().Call("GET", "/api/email_addresses").status, 200);
    ASSERT_EQ(Count("SELECT COUNT(*) FROM email_account WHERE email_account_email = 'b@mail.test'"), 1);
    ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
    EXPECT_NE(UserIdsIn(ActivePublicText()).find(b), std::string::npos) << "the key's row";
    EXPECT_NE(UserIdsIn(RecordText(record)).find(b), std::string::npos) << "the record";
    EXPECT_TRUE(Service().RequestsTo("PUT", "keys/" + std::to_string(record)).empty());
  }
}

// Another device's PUT whose text it read before this device's PUT lands after it: the record
// holds that device's renewal, but not the user id of the account set up here. The next key sync
// here sends the record both, the key's row takes the renewal, and a key sync after sends nothing.
TEST_F(KeyRowsTest, AStalePutOfAnotherDeviceIsMendedByTheNextKeySyncHere) {
  ASSERT_NO_FATAL_FAILURE(WithoutAccount("b"));
  const GpgKey k = WithUsersUserIds(MakeKey("stale put", kPassE), kPassE);
  ASSERT_EQ(Import(k.secret, kPassE).status, 201);
  const int64_t record = RecordOf(k);
  ASSERT_GT(record, 0);
  // Its passphrase is the session's from now on, for the account set-up.
  ASSERT_EQ(P().Call("POST", "/api/keys/sync_uids", Form({{"passphrase", kPassE}})).status, 201);
  const std::string renewed = ChangedThere(k, kPassE, "--quick-set-expire " + k.fingerprint + " 3y");
  const std::string expiry = ExpiryOf(renewed);
  ASSERT_FALSE(expiry.empty());
  ASSERT_NE(ExpiryOf(RecordText(record)), expiry);

  auto added = P().AddMailAccount("b", "", 0);
  ASSERT_EQ(added.error, "");
  const std::string b = "<b@mail.test>";
  ASSERT_TRUE(P().WaitUntil([&] { return UserIdsIn(RecordText(record)).find(b) != std::string::npos; }))
      << P().Run().Log();
  PutThere(record, renewed);
  Service().ClearRequests();
  ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
  auto puts = Service().RequestsTo("PUT", "keys/" + std::to_string(record));
  ASSERT_EQ(puts.size(), 1u);
  for (const auto& [what, text] : {std::pair<std::string, std::string>{"sent", json::parse(puts[0].body)["content"]},
                                   {"the record", RecordText(record)}, {"the key's row", ActivePublicText()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ExpiryOf(text), expiry) << "the renewal is kept";
    EXPECT_NE(UserIdsIn(text).find(b), std::string::npos) << "b's user id is kept";
  }
  ASSERT_EQ(P().Call("GET", "/api/keys/sync").status, 200);
  EXPECT_EQ(Service().RequestsTo("PUT", "keys/" + std::to_string(record)).size(), 1u);
}

}  // namespace
