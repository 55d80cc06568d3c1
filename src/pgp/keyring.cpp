// Key rings over RNP: each operation leases a handle that holds exactly the keys it needs.
#include "pgp/keyring.h"

#include <optional>

#include "pgp/armor.h"
#include "pgp/ffi_cache.h"
#include "pgp/key_cache.h"
#include "pgp/rnp_ffi.h"

namespace kez::pgp {

using namespace internal;

namespace {

// The header of a literal data packet of the given format ('t' text, 'b' binary) holding
// `size` bytes, with no file name and a zero time.
std::string LiteralHeader(char format, size_t size) {
  std::string out;
  size_t len = size + 6;
  out.push_back(char(0xC0 | 11));
  if (len < 192) {
    out.push_back(char(len));
  } else if (len < 8384) {
    size_t v = len - 192;
    out.push_back(char((v >> 8) + 192));
    out.push_back(char(v & 0xFF));
  } else {
    out.push_back(char(0xFF));
    for (int s = 24; s >= 0; s -= 8) out.push_back(char((len >> s) & 0xFF));
  }
  out.push_back(format);
  out.push_back('\0');
  out.append(4, '\0');
  return out;
}

// The keys as a handle takes them: the ring's own first, then those of `more`, in order.
std::vector<KeyMaterial> MaterialOf(const std::vector<Key>& keys, const std::vector<Key>* more = nullptr) {
  std::vector<KeyMaterial> out;
  out.reserve(keys.size() + (more ? more->size() : 0));
  for (const auto& k : keys) out.push_back(KeyMaterial{k.Serialize(), k.IsPrivate()});
  if (more)
    for (const auto& k : *more) out.push_back(KeyMaterial{k.Serialize(), k.IsPrivate()});
  return out;
}

// Hands what RNP writes to a function as it comes; the function's false stops the operation.
template <class F>
class CallbackOutput {
 public:
  explicit CallbackOutput(F f) : f_(std::move(f)) { rnp_output_to_callback(&out_, &Write, nullptr, this); }
  ~CallbackOutput() {
    if (out_) rnp_output_destroy(out_);
  }
  CallbackOutput(const CallbackOutput&) = delete;
  CallbackOutput& operator=(const CallbackOutput&) = delete;
  rnp_output_t get() const { return out_; }

 private:
  static bool Write(void* ctx, const void* buf, size_t len) {
    return static_cast<CallbackOutput*>(ctx)->f_(std::string_view(static_cast<const char*>(buf), len));
  }
  F f_;
  rnp_output_t out_ = nullptr;
};

// Every line end (CR LF, LF or a lone CR) as LF, in place: the text only shrinks.
void LineEndsToLfInPlace(std::string& text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      text[w++] = text[i];
      continue;
    }
    text[w++] = '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  text.resize(w);
}

std::string LineEndsToLf(std::string_view text) {
  std::string out(text);
  LineEndsToLfInPlace(out);
  return out;
}

// Every line end (CR LF, LF or a lone CR) as CR LF: the canonical form of text.
std::string CanonicalLineEnds(std::string_view text) {
  std::string lf = LineEndsToLf(text);
  std::string out;
  out.reserve(lf.size() + lf.size() / 32);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool IsSignatureFailure(rnp_result_t rc) {
  return rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_SIGNATURE_EXPIRED || rc == RNP_ERROR_KEY_NOT_FOUND ||
         rc == RNP_ERROR_SIGNATURE_UNKNOWN;
}

Error ExpiredError() { return Error(ErrorKind::Crypto, "openpgp: signature expired"); }

struct SignerCheck {
  bool signer_found = false;
  rnp_result_t status = RNP_ERROR_SIGNATURE_INVALID;
};

// One detached check at the clock `clock`; the first signature that names a known key decides.
Result<SignerCheck> CheckDetached(const std::vector<Key>& keys, std::string_view data, std::string_view signature,
                                  uint64_t clock) {
  FfiLease lease = KEZ_TRY(LeaseFfi(MaterialOf(keys), clock));
  Ffi& ffi = *lease;
  auto in = KEZ_TRY(Input::FromMemory(data));
  auto sig = KEZ_TRY(Input::FromMemory(signature));
  rnp_op_verify_t op = nullptr;
  rnp_result_t rc = rnp_op_verify_detached_create(&op, ffi.get(), in.in, sig.in);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  rnp_op_verify_execute(op);
  SignerCheck result;
  size_t n = 0;
  rnp_op_verify_get_signature_count(op, &n);
  for (size_t i = 0; i < n; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &s) != RNP_SUCCESS) continue;
    rnp_result_t st = rnp_op_verify_signature_get_status(s);
    rnp_key_handle_t key = nullptr;
    bool found = rnp_op_verify_signature_get_key(s, &key) == RNP_SUCCESS && key;
    if (key) rnp_key_handle_destroy(key);
    if (found && (st == RNP_SUCCESS || st == RNP_ERROR_SIGNATURE_EXPIRED)) {
      result.signer_found = true;
      result.status = st;
      if (st == RNP_SUCCESS) break;
    }
  }
  rnp_op_verify_destroy(op);
  return result;
}

}  // namespace

Error SignatureVerificationError(int status, std::string_view message) {
  (void)status;
  return Error(ErrorKind::Crypto, "Signature Verification Error: " + std::string(message));
}

std::string PGPMessage::GetArmored() const { return ArmorWithType(Data, kMessageBlock); }

std::string ClearTextMessage::GetArmoredSignatureOnly() const { return ArmorWithType(Signature, kSignatureBlock); }

Status KeyRing::AddKey(const Key& key) {
  if (key.IsPrivate()) {
    auto unlocked = key.IsUnlocked();
    if (!unlocked || !*unlocked) return Fail(PgpError("unable to add locked key to a keyring"));
  }
  // Key ids of the primary and its subkeys, for the signer lookup.
  Ffi ffi(GetUnixTime());
  KEZ_CHECK(ffi.Import(key.Serialize()));
  for (auto& p : ffi.Primaries()) {
    keyids_.push_back(KeyIdOf(p));
    for (auto& s : Subkeys(p)) keyids_.push_back(KeyIdOf(s));
  }
  keys_.push_back(key);
  return Ok();
}

bool KeyRing::HasKeyId(const std::string& keyid) const {
  for (const auto& k : keyids_)
    if (k == keyid) return true;
  return false;
}

Result<const Key*> KeyRing::SigningEntity() const {
  for (const auto& k : keys_) {
    if (!k.IsPrivate()) continue;
    auto unlocked = k.IsUnlocked();
    if (unlocked && *unlocked) return &k;
  }
  return Fail(PgpError("cannot sign message, unable to unlock signer key"));
}

Result<KeyRing> NewKeyRingWithMultipleKeys(const std::vector<Key>& keys) {
  if (keys.empty()) return Fail(ErrorKind::Invalid, "No keys found");
  KeyRing ring;
  Status last = Ok();
  for (const auto& k : keys) last = ring.AddKey(k);
  if (!last) return Fail(last.error());
  return ring;
}

namespace {

// Serves a literal packet header of our own and then the caller's data, so that unsigned data is
// wrapped without copying it.
class LiteralInput {
 public:
  LiteralInput(std::string header, std::string_view body) : header_(std::move(header)), body_(body) {
    rnp_input_from_callback(&in_, &Read, nullptr, this);
  }
  ~LiteralInput() {
    if (in_) rnp_input_destroy(in_);
  }
  LiteralInput(const LiteralInput&) = delete;
  LiteralInput& operator=(const LiteralInput&) = delete;
  rnp_input_t get() const { return in_; }

 private:
  static bool Read(void* ctx, void* buf, size_t len, size_t* read) {
    auto* self = static_cast<LiteralInput*>(ctx);
    size_t total = self->header_.size() + self->body_.size();
    size_t n = std::min(len, total - self->at_);
    auto* out = static_cast<char*>(buf);
    for (size_t done = 0; done < n;) {
      size_t at = self->at_ + done;
      std::string_view from = at < self->header_.size() ? std::string_view(self->header_).substr(at)
                                                         : self->body_.substr(at - self->header_.size());
      size_t k = std::min(n - done, from.size());
      std::copy(from.data(), from.data() + k, out + done);
      done += k;
    }
    self->at_ += n;
    *read = n;
    return true;
  }
  rnp_input_t in_ = nullptr;
  std::string header_;
  std::string_view body_;
  size_t at_ = 0;
};


}  // namespace

Status KeyRing::EncryptTo(std::string_view data, bool text, const KeyRing* signer, rnp_output_t out) const {
  const Key* signing_key = nullptr;
  if (signer && signer->Size() > 0) signing_key = KEZ_TRY(signer->SigningEntity());
  std::vector<KeyMaterial> material = MaterialOf(keys_);
  if (signing_key) material.push_back(KeyMaterial{signing_key->Serialize(), signing_key->IsPrivate()});
  FfiLease lease = KEZ_TRY(LeaseFfi(material, uint64_t(GetUnixTime())));
  Ffi& ffi = *lease;

  // Unsigned data is wrapped in a literal packet of our own (RNP refuses to wrap empty data).
  // The text flag promises canonical line ends, so text is converted to them first. Signed data
  // goes out as RNP writes it: marked binary, byte for byte.
  bool own_literal = !signing_key;
  std::string canonical;
  if (own_literal && text) {
    canonical = CanonicalLineEnds(data);
    data = canonical;
  }
  std::optional<LiteralInput> literal;
  std::optional<Input> plain;
  if (own_literal) {
    literal.emplace(LiteralHeader(text ? 't' : 'b', data.size()), data);
  } else {
    plain.emplace(KEZ_TRY(Input::FromMemory(data)));
  }
  rnp_op_encrypt_t op = nullptr;
  rnp_result_t rc = rnp_op_encrypt_create(&op, ffi.get(), literal ? literal->get() : plain->in, out);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  auto check = [&](rnp_result_t r) { if (rc == RNP_SUCCESS) rc = r; };
  for (const auto& k : keys_) {
    auto h = ffi.ByFingerprint(k.FingerPrint());
    if (!h) {
      rnp_op_encrypt_destroy(op);
      return Fail(h.error());
    }
    check(rnp_op_encrypt_add_recipient(op, *h));
  }
  std::optional<KeyHandle> sign_handle;
  if (signing_key) {
    auto h = ffi.ByFingerprint(signing_key->FingerPrint());
    if (h) {
      check(rnp_op_encrypt_add_signature(op, *h, nullptr));
      sign_handle = std::move(*h);
    }
  }
  check(rnp_op_encrypt_set_cipher(op, "AES256"));
  check(rnp_op_encrypt_set_compression(op, "Uncompressed", 0));
  check(rnp_op_encrypt_set_armor(op, false));
  check(rnp_op_encrypt_set_file_mtime(op, 0));
  check(rnp_op_encrypt_set_aead(op, "None"));
  if (own_literal) check(rnp_op_encrypt_set_flags(op, RNP_ENCRYPT_NOWRAP));
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_execute(op);
  rnp_op_encrypt_destroy(op);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  return Ok();
}

Result<PGPMessage> KeyRing::Encrypt(const PlainMessage& message, const KeyRing* signer) const {
  std::string data;
  CallbackOutput out([&](std::string_view chunk) {
    data.append(chunk);
    return true;
  });
  KEZ_CHECK(EncryptTo(message.Data, message.TextType, signer, out.get()));
  return PGPMessage{std::move(data)};
}

Result<std::string> KeyRing::EncryptArmored(std::string_view plaintext, bool text, const KeyRing* signer) const {
  // The packets go straight into the armor as RNP writes them: no whole binary copy is made.
  std::string armored;
  ArmorWriter writer(armored, kMessageBlock, ArmorHeaders(), plaintext.size() + 1024);
  CallbackOutput out([&](std::string_view chunk) {
    writer.Write(chunk);
    return true;
  });
  KEZ_CHECK(EncryptTo(plaintext, text, signer, out.get()));
  writer.Finish();
  return armored;
}

struct KeyRing::Opened {
  std::string plaintext;
  bool is_signed = false;
  bool text_mode = false;  // a canonical-text signature covers the data
  Status verification;     // decided only when a verification ring was given
};

namespace {

// What one signature of a decrypted message says about its signer.
struct SignatureOutcome {
  rnp_result_t status = RNP_ERROR_SIGNATURE_INVALID;
  bool in_ring = false;  // its signer is known and a key of the verification ring
  bool text = false;     // a canonical-text signature
};

SignatureOutcome OutcomeOf(rnp_op_verify_signature_t s, const KeyRing* verify, int64_t verify_time) {
  SignatureOutcome out;
  out.status = rnp_op_verify_signature_get_status(s);
  if (out.status == RNP_ERROR_SIGNATURE_EXPIRED) {
    uint32_t created = 0, expires = 0;
    rnp_op_verify_signature_get_times(s, &created, &expires);
    if (verify_time <= 0) {
      out.status = RNP_SUCCESS;
    } else {
      bool after_start = verify_time >= int64_t(created) - kCreationTimeAllowance;
      bool before_end = expires == 0 || verify_time <= int64_t(created) + int64_t(expires);
      if (after_start && before_end) out.status = RNP_SUCCESS;
    }
  }
  rnp_key_handle_t key = nullptr;
  bool signer_found = rnp_op_verify_signature_get_key(s, &key) == RNP_SUCCESS && key;
  if (key) rnp_key_handle_destroy(key);
  std::string keyid;
  rnp_signature_handle_t sh = nullptr;
  if (rnp_op_verify_signature_get_handle(s, &sh) == RNP_SUCCESS && sh) {
    RnpString id, type;
    rnp_signature_get_keyid(sh, &id.s);
    keyid = id.str();
    rnp_signature_get_type(sh, &type.s);
    out.text = type.str() == "text";
    rnp_signature_handle_destroy(sh);
  }
  out.in_ring = verify && signer_found && verify->Size() > 0 && !keyid.empty() && verify->HasKeyId(keyid);
  return out;
}

}  // namespace

Result<KeyRing::Opened> KeyRing::Open(const PGPMessage& message, const KeyRing* verify, int64_t verify_time) const {
  FfiLease lease = KEZ_TRY(LeaseFfi(MaterialOf(keys_, verify ? &verify->Keys() : nullptr), uint64_t(GetUnixTime())));
  Ffi& ffi = *lease;
  auto in = KEZ_TRY(Input::FromMemory(message.Data));
  // Decrypted data is collected up to kMaxDecryptedSize and every write past it is refused, so
  // that a small compressed message cannot expand into memory without end. Uncompressed data is a
  // little smaller than its encrypted form, so that much is reserved up front (a large message is
  // then not copied at every doubling); compressed data grows past it.
  std::string plaintext;
  plaintext.reserve(std::min(message.Data.size(), kMaxDecryptedSize));
  bool overflowed = false;
  CallbackOutput out([&](std::string_view chunk) {
    if (overflowed || chunk.size() > kMaxDecryptedSize - plaintext.size()) {
      overflowed = true;
      return false;
    }
    plaintext.append(chunk);
    return true;
  });
  rnp_op_verify_t op = nullptr;
  rnp_result_t rc = rnp_op_verify_create(&op, ffi.get(), in.in, out.get());
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  rc = rnp_op_verify_execute(op);
  if (overflowed) {
    rnp_op_verify_destroy(op);
    return Fail(ErrorKind::Crypto, std::string(kDecryptedTooLarge));
  }
  size_t nsig = 0;
  rnp_op_verify_get_signature_count(op, &nsig);
  bool valid_protection = false;
  {
    RnpString mode, cipher;
    rnp_op_verify_get_protection_info(op, &mode.s, &cipher.s, &valid_protection);
  }
  if (rc != RNP_SUCCESS && !(IsSignatureFailure(rc) && nsig > 0 && valid_protection)) {
    rnp_op_verify_destroy(op);
    return Fail(RnpError(rc));
  }
  if (!valid_protection) {
    // Only encrypted messages are accepted here; plain signed data is not a decryption.
    rnp_op_verify_destroy(op);
    return Fail(ErrorKind::Crypto, "openpgp: invalid data: message is not encrypted");
  }
  Opened result;
  result.plaintext = std::move(plaintext);
  result.is_signed = nsig > 0;
  // Any good signature by a key of the ring verifies the message, whatever other signatures
  // (by strangers, or broken) stand beside it. Without one, the first failure of a ring key's
  // signature is the outcome; with no ring key among the signers, nothing matched.
  std::optional<Status> ring_failure;
  bool good = false;
  for (size_t i = 0; i < nsig; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &s) != RNP_SUCCESS) continue;
    SignatureOutcome o = OutcomeOf(s, verify, verify_time);
    result.text_mode = result.text_mode || o.text;
    if (!o.in_ring) continue;
    if (o.status == RNP_SUCCESS) {
      good = true;
    } else if (!ring_failure) {
      ring_failure = Fail(o.status == RNP_ERROR_SIGNATURE_EXPIRED ? ExpiredError() : RnpError(o.status));
    }
  }
  if (verify) {
    if (good) result.verification = Ok();
    else if (ring_failure) result.verification = *ring_failure;
    else result.verification = Fail(SignatureVerificationError(kSignatureNoMatchStatus, kNoMatchingSignature));
  }
  rnp_op_verify_destroy(op);
  return result;
}

Result<DecryptedMessage> KeyRing::DecryptAndVerify(const PGPMessage& message, const KeyRing* verify,
                                                   int64_t verify_time) const {
  Opened opened = KEZ_TRY(Open(message, verify, verify_time));
  DecryptedMessage result;
  // Text-mode data travels with canonical CR LF line ends; the text is handed back with ours.
  result.Message = std::move(opened.plaintext);
  if (opened.text_mode) LineEndsToLfInPlace(result.Message);
  result.IsSigned = opened.is_signed;
  result.HasVerifiedSignature = verify && opened.verification.has_value();
  return result;
}

Result<DecryptedPlain> KeyRing::Decrypt(const PGPMessage& message, const KeyRing* verify,
                                        int64_t verify_time) const {
  Opened opened = KEZ_TRY(Open(message, verify, verify_time));
  return DecryptedPlain{PlainMessage{std::move(opened.plaintext), false}, std::move(opened.verification)};
}

Result<PGPSignature> KeyRing::SignDetached(const PlainMessage& message) const {
  const Key* signer = KEZ_TRY(SigningEntity());
  FfiLease lease = KEZ_TRY(LeaseFfi({KeyMaterial{signer->Serialize(), true}}, uint64_t(GetUnixTime())));
  Ffi& ffi = *lease;
  KeyHandle h = KEZ_TRY(ffi.ByFingerprint(signer->FingerPrint()));
  auto in = KEZ_TRY(Input::FromMemory(message.Data));
  Output out;
  rnp_op_sign_t op = nullptr;
  rnp_result_t rc = rnp_op_sign_detached_create(&op, ffi.get(), in.in, out.out);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  auto check = [&](rnp_result_t r) { if (rc == RNP_SUCCESS) rc = r; };
  check(rnp_op_sign_add_signature(op, h, nullptr));
  check(rnp_op_sign_set_hash(op, "SHA512"));
  check(rnp_op_sign_set_armor(op, false));
  check(rnp_op_sign_set_creation_time(op, uint32_t(GetUnixTime())));
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op);
  rnp_op_sign_destroy(op);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  return PGPSignature{out.Take()};
}

Status KeyRing::VerifyDetached(const PlainMessage& message, const PGPSignature& signature,
                               int64_t verify_time) const {
  return VerifySignature(keys_, message.Data, signature.Data, verify_time);
}

Status VerifySignature(const std::vector<Key>& keys, std::string_view data, std::string_view signature,
                       int64_t verify_time) {
  // At 0 the time check is off: RNP is run at the present and an expiry alone is forgiven.
  uint64_t clock = verify_time > 0 ? uint64_t(verify_time + kCreationTimeAllowance) : uint64_t(GetUnixTime());
  SignerCheck first = KEZ_TRY(CheckDetached(keys, data, signature, clock));
  if (first.signer_found && first.status == RNP_ERROR_SIGNATURE_EXPIRED && verify_time > 0) {
    SignerCheck second = KEZ_TRY(CheckDetached(keys, data, signature, uint64_t(verify_time)));
    if (!second.signer_found || second.status != RNP_SUCCESS) return Fail(ExpiredError());
    return Ok();
  }
  if (!first.signer_found) return Fail(ErrorKind::Crypto, "Invalid signature");
  return Ok();
}

Result<PGPMessage> NewPGPMessageFromArmored(std::string_view armored) {
  auto block = Unarmor(armored);
  if (!block) return Fail(block.error());
  return PGPMessage{std::move(block->body)};
}

Result<ClearTextMessage> NewClearTextMessageFromArmored(std::string_view armored) {
  constexpr std::string_view kSignedBegin = "-----BEGIN PGP SIGNED MESSAGE-----";
  constexpr std::string_view kSignatureBegin = "-----BEGIN PGP SIGNATURE-----";
  auto incomplete = [] { return Fail(PgpError("extra data after modulus")); };
  auto trim_right = [](std::string_view l) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  };
  // Walks the text line by line; `pos` is the offset of the line being looked at.
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= armored.size()) return false;
    size_t nl = armored.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? armored.size() : nl;
    line = armored.substr(pos, stop - pos);
    pos = nl == std::string_view::npos ? armored.size() : nl + 1;
    return true;
  };
  std::string_view line;
  bool begun = false;
  while (!begun && next_line(line)) begun = trim_right(line) == kSignedBegin;
  if (!begun) return incomplete();
  // Armor headers ("Hash: ...") up to the empty line.
  while (true) {
    if (!next_line(line)) return incomplete();
    std::string_view t = trim_right(line);
    if (t.empty()) break;
    if (t.find(": ") == std::string_view::npos) return incomplete();
  }
  // The signed text up to the signature's BEGIN line; the line break before it is not signed.
  std::string text;
  bool first = true;
  size_t signature_at = std::string_view::npos;
  while (true) {
    size_t line_start = pos;
    if (!next_line(line)) return incomplete();
    std::string_view t = trim_right(line);
    if (t == kSignatureBegin) {
      signature_at = line_start;
      break;
    }
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (!first) text.append("\r\n");
    text.append(t);
    first = false;
  }
  auto block = Unarmor(armored.substr(signature_at));
  if (!block || block->type != kSignatureBlock) return incomplete();
  for (size_t i = signature_at + block->end; i < armored.size(); ++i)
    if (armored[i] != '\r' && armored[i] != '\n') return incomplete();
  return ClearTextMessage{std::move(text), std::move(block->body)};
}

std::string CanonicalizeAndTrim(std::string_view text) {
  // Line ends are made one kind before trimming, so that blanks before a CR LF or a lone CR
  // are cut like those before an LF.
  return CanonicalLineEnds(TrimNewlines(LineEndsToLf(text)));
}

Result<std::string> SignCleartextMessage(const KeyRing& ring, std::string_view text) {
  PlainMessage msg{CanonicalizeAndTrim(text), false};
  PGPSignature sig = KEZ_TRY(ring.SignDetached(msg));
  return ArmorWithType(sig.Data, kSignatureBlock);
}

Result<std::string> SignCleartextMessageArmored(std::string_view armored_private_key, std::string_view passphrase,
                                                std::string_view text) {
  SharedRing ring = KEZ_TRY(UnlockedArmoredRing(armored_private_key, passphrase));
  return SignCleartextMessage(*ring, text);
}

Result<bool> VerifyCleartextMessageArmored(std::string_view keys_json, std::string_view text,
                                           std::string_view armored_signature) {
  SharedRing ring = KEZ_TRY(PublicRing(keys_json));
  KEZ_CHECK(VerifyCleartextMessageSeparately(*ring, text, armored_signature, GetUnixTime()));
  return true;
}

Result<std::string> VerifyCleartextMessageSeparately(const KeyRing& ring, std::string_view text,
                                                     std::string_view armored_signature, int64_t verify_time) {
  // The detached signature is read as the signature of an empty cleartext-signed message, so it
  // must be one complete "PGP SIGNATURE" block followed by nothing but line breaks.
  std::string wrapped = "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n";
  wrapped.append(armored_signature);
  ClearTextMessage signed_message = KEZ_TRY(NewClearTextMessageFromArmored(wrapped));
  const PGPSignature signature{signed_message.Signature};
  // A binary signature (what gpg and sq make over a PGP/MIME part) covers the bytes as they
  // are, trailing blanks included, and a text-mode one leaves its own line ends to the
  // verifier: the text as given is tried first. Signatures made over the trimmed canonical
  // text (cleartext-signed messages, and this program's own detached ones) need the second try.
  Status exact = ring.VerifyDetached(PlainMessage{std::string(text), false}, signature, verify_time);
  if (exact) return std::string(text);
  std::string canonical = CanonicalizeAndTrim(text);
  if (canonical == text) return Fail(exact.error());
  Status trimmed = ring.VerifyDetached(PlainMessage{canonical, false}, signature, verify_time);
  if (trimmed) return canonical;
  // An expired signature over the exact text says more than a mismatch over the trimmed one.
  if (trimmed.error().message == "Invalid signature" && exact.error().message != "Invalid signature")
    return Fail(exact.error());
  return Fail(trimmed.error());
}

}  // namespace kez::pgp
