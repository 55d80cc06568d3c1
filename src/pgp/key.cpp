// Key values over RNP: every change imports the key into a fresh RNP context, changes it there
// and exports the result, so the key passed in never changes.
#include "pgp/key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pgp/armor.h"
#include "pgp/rnp_ffi.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::pgp {

using namespace internal;

namespace {

// Guards the pointer in ClockSlot, not the clock behind it: GetUnixTime copies the pointer under
// this lock and calls the clock after letting go.
std::mutex clock_mu;
// The slot is created on first use, so a call made during static initialization still finds a
// clock. It hands out a reference, so callers hold clock_mu for as long as they use it.
std::shared_ptr<Clock>& ClockSlot() {
  static std::shared_ptr<Clock> c = Clock::System();
  return c;
}

constexpr std::string_view kInvalidUid = "openpgp: invalid argument: user id field contained invalid characters";
constexpr uint32_t kS2kIterations = 65536;

// Keeps the kind of the cause, so a wrong passphrase reported as Auth stays Auth after wrapping.
// With msg "error in locking key" and cause text M the message is kPrefix, then "error in locking
// key: M".
Error Wrap(std::string_view msg, const Error& cause) {
  return Error(cause.kind, std::string(kPrefix) + std::string(msg) + ": " + cause.message);
}

bool BadUidPart(std::string_view s) {
  // The explicit length 5 keeps the leading NUL in the set; built from the literal alone, the view
  // would end at that NUL and match nothing.
  return s.find_first_of(std::string_view("\0()<>", 5)) != std::string_view::npos;
}

// A user ID that RNP fails to return is skipped, so positions in the result need not equal RNP's
// indexes.
std::vector<std::string> UidTexts(rnp_key_handle_t key) {
  std::vector<std::string> out;
  size_t n = 0;
  rnp_key_get_uid_count(key, &n);
  for (size_t i = 0; i < n; ++i) {
    RnpString s;
    if (rnp_key_get_uid_at(key, i, &s.s) == RNP_SUCCESS) out.push_back(s.str());
  }
  return out;
}

// Imports `key` into a fresh context and returns its primary handle.
Result<KeyHandle> Load(Ffi& ffi, const Key& key) {
  // The handle returned belongs to `ffi`, so callers declare the Ffi first and the handle after
  // it; the handle is then released before its context.
  KEZ_CHECK(ffi.Import(key.Serialize()));
  return ffi.ByFingerprint(key.FingerPrint());
}

Status RemoveUidsByEmail(rnp_key_handle_t primary, const std::vector<PGPKeyUid>& remove) {
  std::vector<std::string> emails;
  // Only the e-mail of each entry counts here; its name and comment play no part in choosing what
  // goes.
  for (const auto& r : remove) emails.push_back(r.Email);
  return RemoveUidsWithEmails(primary, emails);
}

// Entries are applied in order and the first failure stops the loop. Additions already made are
// then lost with the context, since ChangeUids exports only after the whole change succeeds.
Status AddUidList(rnp_key_handle_t primary, const std::vector<PGPKeyUid>& add) {
  for (const auto& u : add) {
    KEZ_CHECK(ValidateUid(u));
    std::string text = UserIdText(u);
    // A user ID with the same text is replaced, its earlier signatures dropped.
    size_t n = 0;
    rnp_key_get_uid_count(primary, &n);
    // Counts down so that a removal does not shift the indexes still to be visited: with n = 3 it
    // looks at 2, 1, 0, and with n = 0 the body does not run.
    for (size_t i = n; i-- > 0;) {
      RnpString s;
      if (rnp_key_get_uid_at(primary, i, &s.s) != RNP_SUCCESS || s.str() != text) continue;
      rnp_uid_handle_t uid = nullptr;
      if (rnp_key_get_uid_handle_at(primary, i, &uid) == RNP_SUCCESS) {
        rnp_uid_remove(primary, uid);
        rnp_uid_handle_destroy(uid);
      }
    }
    // The new user ID is signed by the primary key, which is why ChangeUids unlocks first. The 0
    // means the user ID does not expire, and the final false leaves it unmarked as the primary
    // one.
    rnp_result_t rc = rnp_key_add_uid(primary, text.c_str(), "SHA256", 0, 0x03 /* certify, sign */,
                                      false);
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  }
  return Ok();
}

// Unlocks, applies the user-ID change in a fresh context and locks the result again.
template <class F>
Result<Key> ChangeUids(const Key& key, std::string_view passphrase, F&& change) {
  // Unlock also accepts a key without protection and ignores the passphrase then; the Lock at the
  // end still applies it, so such a key comes back protected with this passphrase.
  Key unlocked = KEZ_TRY(key.Unlock(passphrase));
  std::string exported;
  {
    Ffi ffi(GetUnixTime());
    KeyHandle primary = KEZ_TRY(Load(ffi, unlocked));
    KEZ_CHECK(change(primary.h));
    // Counted after the whole change, so SyncUids may replace a key's only user ID, while
    // RemoveUids fails if nothing would remain.
    size_t n = 0;
    rnp_key_get_uid_count(primary, &n);
    if (n == 0) return Fail(ErrorKind::Crypto, "openpgp: invalid data: entity without any identities");
    exported = KEZ_TRY(ExportKey(primary, true));
  }
  Key changed = KEZ_TRY(Key::FromData(exported));
  // This export carries the secret keys in the clear, so the buffer is wiped once it has been
  // parsed.
  OPENSSL_cleanse(exported.data(), exported.size());
  return changed.Lock(passphrase);
}

}  // namespace

// Parts that are empty leave no stray space or brackets: name N, comment C and e-mail E give "N
// (C) <E>", while E alone gives "<E>".
std::string UserIdText(const PGPKeyUid& uid) {
  std::string out = uid.Name;
  if (!uid.Comment.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += "(" + uid.Comment + ")";
  }
  if (!uid.Email.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += "<" + uid.Email + ">";
  }
  return out;
}

// Round and angle brackets delimit the parts in UserIdText, so inside a part they would make the
// joined text ambiguous; a NUL would cut it short at c_str(). Empty parts pass.
Status ValidateUid(const PGPKeyUid& uid) {
  if (BadUidPart(uid.Name) || BadUidPart(uid.Comment) || BadUidPart(uid.Email))
    return Fail(ErrorKind::Invalid, std::string(kInvalidUid));
  return Ok();
}

void SetClock(std::shared_ptr<Clock> clock) {
  // A null argument puts the system clock back.
  if (!clock) clock = Clock::System();
  std::lock_guard lk(clock_mu);
  ClockSlot().swap(clock);  // the clock replaced goes after the lock
}

int64_t GetUnixTime() {
  std::shared_ptr<Clock> c;
  {
    // The copied pointer keeps the clock alive if SetClock replaces it meanwhile, and the call
    // below runs without the lock held.
    std::lock_guard lk(clock_mu);
    c = ClockSlot();
  }
  return c->UnixSeconds();
}

Result<Key> Key::FromData(std::string_view data) {
  Ffi ffi(GetUnixTime());
  if (data.empty()) return Fail(internal::PgpError("the key does not contain any entity"));
  KEZ_CHECK(ffi.Import(data));
  auto primaries = ffi.Primaries();
  if (primaries.empty()) return Fail(internal::PgpError("the key does not contain any entity"));
  if (primaries.size() > 1) return Fail(internal::PgpError("the key contains too many entities"));
  rnp_key_handle_t p = primaries[0].h;
  Key k;
  // The primary key decides whether the whole key counts as private. The export below uses the
  // same flag, so data_ and private_ agree.
  k.private_ = HaveSecret(p);
  k.data_ = KEZ_TRY(ExportKey(p, k.private_));
  k.fingerprint_ = Fingerprint(p);
  // The key ID is the tail of the fingerprint: of 40 hex digits, substr(24) leaves the last 16. A
  // shorter fingerprint falls back to asking RNP.
  k.keyid_ = k.fingerprint_.size() >= 16 ? k.fingerprint_.substr(k.fingerprint_.size() - 16) : KeyIdOf(p);
  k.uids_ = UidTexts(p);
  if (k.private_) {
    // Protection is recorded per part because each secret key carries its own. Subkeys without a
    // secret part are left out, so an index in subkey_protected_ is not a subkey index.
    k.primary_protected_ = IsProtected(p);
    for (auto& s : Subkeys(p))
      if (HaveSecret(s)) k.subkey_protected_.push_back(IsProtected(s));
  }
  return k;
}

Key::~Key() {
  if (private_ && !data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

Result<Key> NewKey(std::string_view data) { return Key::FromData(data); }

Result<Key> NewKeyFromArmored(std::string_view armored) { return Key::FromData(FormatInvalidArmoredKey(armored)); }

Result<Key> NewKeyFromBase64Armored(std::string_view b64) {
  // Two layers come off here: this outer base64 yields the armored text, whose own base64 body is
  // left to the import.
  auto text = Base64Decode(b64);
  if (!text) return Fail(text.error());
  return NewKeyFromArmored(*text);
}

std::string FormatInvalidArmoredKey(std::string_view text) {
  // Binary key data starts with a packet tag, whose top bit is always set; its bytes are never
  // text to repair (a CR or LF among them is part of the key).
  if (!text.empty() && (static_cast<unsigned char>(text.front()) & 0x80) != 0) return std::string(text);
  std::string_view t = text;
  while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  // CRLF pairs go first; replacing lone CRs first would turn each pair into two line ends, and the
  // early returns below hand back this text with its blank lines.
  std::string norm = ReplaceAll(std::string(t), "\r\n", "\n");
  std::replace(norm.begin(), norm.end(), '\r', '\n');
  std::vector<std::string> lines;
  // Dropping the empty lines also drops the separator between headers and body; the final join
  // puts exactly one back.
  for (auto& l : Split(norm, "\n"))
    if (!l.empty()) lines.push_back(std::move(l));
  if (lines.size() <= 4) return norm;
  // Every "Name: value" line after the BEGIN line is a header, however many there are and
  // whatever their names (tools write several Comment lines); base64 never holds ": ".
  size_t h = 1;
  while (h < lines.size() && IsArmorHeaderLine(lines[h])) ++h;
  if (h == 1) return norm;
  std::vector<std::string> head(lines.begin(), lines.begin() + h);
  std::vector<std::string> rest(lines.begin() + h, lines.end());
  return Join(head, "\n") + "\n\n" + Join(rest, "\n");
}

// True only when every secret part is protected. A key with a protected primary and one clear
// subkey answers false here and false in IsUnlocked too, so neither is the negation of the other.
Result<bool> Key::IsLocked() const {
  if (!private_) return Fail(internal::PgpError("a public key cannot be locked"));
  for (bool p : subkey_protected_)
    if (!p) return false;
  return primary_protected_;
}

Result<bool> Key::IsUnlocked() const {
  if (!private_) return Fail(internal::PgpError("a public key cannot be unlocked"));
  for (bool p : subkey_protected_)
    if (p) return false;
  return !primary_protected_;
}

Result<Key> Key::Copy() const { return Key::FromData(data_); }

Result<Key> Key::Lock(std::string_view passphrase) const {
  bool unlocked = KEZ_TRY(IsUnlocked());
  // A key with some parts protected is refused as well, so all parts end up under the one new
  // passphrase.
  if (!unlocked) return Fail(internal::PgpError("key is not unlocked"));
  std::string pass(passphrase);
  std::string exported;
  {
    Ffi ffi(GetUnixTime());
    KeyHandle primary = KEZ_TRY(Load(ffi, *this));
    rnp_result_t rc = rnp_key_protect(primary, pass.c_str(), "AES256", "CFB", "SHA256", kS2kIterations);
    if (rc != RNP_SUCCESS) return Fail(Wrap("error in locking key", RnpError(rc)));
    // Protecting the primary does not cover the subkeys, so each one holding a secret is protected
    // in turn.
    for (auto& s : Subkeys(primary)) {
      if (!HaveSecret(s)) continue;
      rc = rnp_key_protect(s, pass.c_str(), "AES256", "CFB", "SHA256", kS2kIterations);
      if (rc != RNP_SUCCESS) return Fail(Wrap("error in locking sub key", RnpError(rc)));
    }
    exported = KEZ_TRY(ExportKey(primary, true));
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  Key locked = KEZ_TRY(Key::FromData(exported));
  // The state is read from the parsed export, so success means the bytes returned are protected,
  // not just the handles in the context.
  auto state = locked.IsLocked();
  if (!state || !*state) return Fail(internal::PgpError("unable to lock key"));
  return locked;
}

Result<Key> Key::Unlock(std::string_view passphrase) const {
  // A key kept without passphrase protection (gpg with an empty passphrase, sq's default) is
  // open already: no passphrase is needed, so whatever the caller holds opens it.
  bool locked = KEZ_TRY(IsLocked());
  // Both answers are needed: a partly protected key is neither locked nor unlocked and must go on
  // to the steps below. A public key has already failed in IsLocked.
  if (!locked && IsUnlocked().value_or(false)) return Copy();
  std::string pass(passphrase);
  std::string exported;
  {
    Ffi ffi(GetUnixTime());
    KeyHandle primary = KEZ_TRY(Load(ffi, *this));
    auto unprotect = [&](rnp_key_handle_t h, std::string_view what) -> Status {
      rnp_result_t rc = rnp_key_unprotect(h, pass.c_str());
      if (rc == RNP_ERROR_BAD_PASSWORD)
        return Fail(Wrap(what, Error(ErrorKind::Auth, "openpgp: invalid data: private key checksum failure")));
      if (rc != RNP_SUCCESS) return Fail(Wrap(what, RnpError(rc)));
      return Ok();
    };
    // Parts stored in the clear next to protected ones are left as they are.
    if (IsProtected(primary)) KEZ_CHECK(unprotect(primary, "error in unlocking key"));
    for (auto& s : Subkeys(primary))
      if (HaveSecret(s) && IsProtected(s)) KEZ_CHECK(unprotect(s, "error in unlocking sub key"));
    exported = KEZ_TRY(ExportKey(primary, true));
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  // The error is held back instead of returned at once, so the clear export is wiped on both
  // outcomes.
  auto unlocked = Key::FromData(exported);
  OPENSSL_cleanse(exported.data(), exported.size());
  if (!unlocked) return Fail(unlocked.error());
  auto state = unlocked->IsUnlocked();
  if (!state || !*state) return Fail(internal::PgpError("unable to unlock key"));
  return unlocked;
}

Result<Key> Key::AddUids(std::string_view passphrase, const std::vector<PGPKeyUid>& uids) const {
  return ChangeUids(*this, passphrase, [&](rnp_key_handle_t p) { return AddUidList(p, uids); });
}

Result<Key> Key::RemoveUids(std::string_view passphrase, const std::vector<PGPKeyUid>& uids) const {
  return ChangeUids(*this, passphrase, [&](rnp_key_handle_t p) { return RemoveUidsByEmail(p, uids); });
}

Result<Key> Key::SyncUids(std::string_view passphrase, const std::vector<PGPKeyUid>& add,
                          const std::vector<PGPKeyUid>& remove) const {
  return ChangeUids(*this, passphrase, [&](rnp_key_handle_t p) -> Status {
    // Removal comes first, so an e-mail in both lists ends up on the key with its new name; the
    // other order would take the new user ID off again.
    KEZ_CHECK(RemoveUidsByEmail(p, remove));
    return AddUidList(p, add);
  });
}

std::string Key::Armor() const { return ArmorWithType(data_, kPrivateKeyBlock); }

Result<std::string> Key::PublicData() const {
  if (!private_) return data_;
  Ffi ffi(GetUnixTime());
  KeyHandle primary = KEZ_TRY(Load(ffi, *this));
  return ExportKey(primary, false);
}

Result<std::string> Key::GetArmoredPublicKey() const {
  std::string pub = KEZ_TRY(PublicData());
  return EncodeArmor(pub, kPublicKeyBlock, {});
}

std::vector<std::string> Key::GetUidEmails() const {
  std::vector<std::string> out;
  for (const auto& u : uids_) out.push_back(EmailOfUid(u));
  return out;
}

Result<std::map<std::string, std::string>> Key::GetPGPKeyPairMap() const {
  std::map<std::string, std::string> m;
  m["KeyId"] = keyid_;
  m["Fingerprint"] = fingerprint_;
  // A failed public export gives an empty text here rather than failing the whole map.
  m["PublicKey"] = GetArmoredPublicKey().value_or("");
  m["PrivateKey"] = private_ ? Armor() : "";
  std::string emails = "[";
  bool first = true;
  for (const auto& e : GetUidEmails()) {
    if (!first) emails.push_back(',');
    first = false;
    emails += Quote(e);
  }
  emails.push_back(']');
  m["UidEmails"] = emails;
  return m;
}

// Answers whether nothing in the key can encrypt now: one valid encrypting part, primary or
// subkey, makes it false. A sign-only or revoked key therefore counts as expired, and so does one
// that fails to load.
bool Key::IsExpired() const {
  Ffi ffi(GetUnixTime());
  auto primary = Load(ffi, *this);
  if (!primary) return true;
  auto usable = [](rnp_key_handle_t h) {
    bool enc = false, valid = false;
    rnp_key_allows_usage(h, "encrypt", &enc);
    rnp_key_is_valid(h, &valid);
    return enc && valid;
  };
  if (usable(*primary)) return false;
  for (auto& s : Subkeys(*primary))
    if (usable(s)) return false;
  return true;
}

bool Key::ClearPrivateParams() {
  if (!private_) return false;
  // Taken before the wipe, because PublicData reads data_ and private_. If it fails, data_ stays
  // empty and the key is still marked public.
  auto pub = PublicData();
  OPENSSL_cleanse(data_.data(), data_.size());
  data_.clear();
  if (pub) data_ = std::move(*pub);
  private_ = false;
  primary_protected_ = false;
  subkey_protected_.clear();
  return true;
}

Result<Key> GenerateKey(std::string_view name, std::string_view email, int bits) {
  PGPKeyUid uid{std::string(name), "", std::string(email)};
  KEZ_CHECK(ValidateUid(uid));
  std::string text = UserIdText(uid);
  std::string exported;
  {
    Ffi ffi(GetUnixTime());
    rnp_op_generate_t op = nullptr;
    rnp_result_t rc = rnp_op_generate_create(&op, ffi.get(), "RSA");
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    // Keeps the first error: later setters still run, but their results cannot overwrite it. It
    // captures rc by reference, so it serves the subkey operation below as well.
    auto check = [&](rnp_result_t r) { if (rc == RNP_SUCCESS) rc = r; };
    check(rnp_op_generate_set_bits(op, bits));
    check(rnp_op_generate_set_hash(op, "SHA256"));
    // The primary certifies and signs; encryption is left to the subkey made below.
    check(rnp_op_generate_add_usage(op, "certify"));
    check(rnp_op_generate_add_usage(op, "sign"));
    check(rnp_op_generate_set_userid(op, text.c_str()));
    check(rnp_op_generate_clear_pref_ciphers(op));
    check(rnp_op_generate_add_pref_cipher(op, "AES256"));
    check(rnp_op_generate_clear_pref_hashes(op));
    check(rnp_op_generate_add_pref_hash(op, "SHA256"));
    check(rnp_op_generate_clear_pref_compression(op));
    check(rnp_op_generate_set_expiration(op, 0));
    if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(op);
    rnp_key_handle_t primary = nullptr;
    if (rc == RNP_SUCCESS) rc = rnp_op_generate_get_key(op, &primary);
    // Destroyed before rc is examined, so the operation is freed on failure too.
    rnp_op_generate_destroy(op);
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    KeyHandle p(primary);

    rnp_op_generate_t sop = nullptr;
    rc = rnp_op_generate_subkey_create(&sop, ffi.get(), p, "RSA");
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    check(rnp_op_generate_set_bits(sop, bits));
    check(rnp_op_generate_set_hash(sop, "SHA256"));
    check(rnp_op_generate_add_usage(sop, "encrypt"));
    check(rnp_op_generate_set_expiration(sop, 0));
    if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(sop);
    rnp_op_generate_destroy(sop);
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    if (!HaveSecret(p)) return Fail(internal::PgpError("error in generating private key"));
    exported = KEZ_TRY(ExportKey(p, true));
  }
  auto key = Key::FromData(exported);
  OPENSSL_cleanse(exported.data(), exported.size());
  // Checked again on the parsed export, since that is what the caller receives. No passphrase was
  // set, so the key is unlocked until Lock is called.
  if (key && !key->IsPrivate()) return Fail(internal::PgpError("error in generating private key"));
  return key;
}

}  // namespace kez::pgp
