// Entry points of the OpenPGP helper and the JSON forms of their arguments and records.
#include "pgp/helper.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "pgp/armor.h"
#include "pgp/json_lists.h"
#include "pgp/key_cache.h"
#include "pgp/rnp_ffi.h"
#include "util/encoding.h"

namespace kez::pgp {

using internal::PgpError;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace internal {

Result<std::vector<std::string>> ReadTextList(std::string_view text) {
  try {
    json j = json::parse(text);
    return j.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Parse, e.what());
  }
}

Result<std::vector<PGPKeyUid>> ReadUidList(std::string_view text) {
  try {
    json j = json::parse(text);
    std::vector<PGPKeyUid> out;
    if (j.is_null()) return out;
    for (const auto& e : j) {
      PGPKeyUid u;
      if (e.contains("Name") && !e["Name"].is_null()) u.Name = e["Name"].get<std::string>();
      if (e.contains("Comment") && !e["Comment"].is_null()) u.Comment = e["Comment"].get<std::string>();
      if (e.contains("Email") && !e["Email"].is_null()) u.Email = e["Email"].get<std::string>();
      out.push_back(std::move(u));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Parse, e.what());
  }
}

}  // namespace internal

namespace {

using internal::KeyTextForm;
using internal::SharedRing;

Result<Key> ParsePrivate(std::string_view armored) {
  Key key = KEZ_TRY(NewKeyFromArmored(armored));
  if (!key.IsPrivate()) return Fail(ErrorKind::Invalid, "Not a private key");
  return key;
}

Result<PGPKeyPair> PairOf(const Key& key) {
  auto m = KEZ_TRY(key.GetPGPKeyPairMap());
  return KeyPairFromMap(m);
}

}  // namespace

PGPKeyPair KeyPairFromMap(const helper::KeyPairMap& m) {
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  PGPKeyPair p;
  p.KeyId = get("KeyId");
  p.Fingerprint = get("Fingerprint");
  p.PublicKey = get("PublicKey");
  p.PrivateKey = get("PrivateKey");
  p.UidEmails = get("UidEmails");
  return p;
}

// The records are written in the order of their fields, which readers of the text rely on.
std::string ToJson(const PGPKeyPair& p) {
  ordered_json j = ordered_json::object();
  j["KeyId"] = p.KeyId;
  j["Fingerprint"] = p.Fingerprint;
  j["PublicKey"] = p.PublicKey;
  j["PrivateKey"] = p.PrivateKey;
  j["UidEmails"] = p.UidEmails;
  j["IsSubKey"] = p.IsSubKey;
  return j.dump();
}

std::string ToJson(const DecryptedMessage& m) {
  ordered_json j = ordered_json::object();
  j["Message"] = m.Message;
  j["HasVerifiedSignature"] = m.HasVerifiedSignature;
  j["IsSigned"] = m.IsSigned;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ToJson(const EncryptMessage& m) { return json{{"Message", m.Message}}.dump(); }

std::string ToJson(const std::vector<PGPKeyUid>& uids) {
  ordered_json j = ordered_json::array();
  for (const auto& u : uids) {
    ordered_json e = ordered_json::object();
    e["Name"] = u.Name;
    e["Comment"] = u.Comment;
    e["Email"] = u.Email;
    j.push_back(std::move(e));
  }
  return j.dump();
}

std::string KeyListJson(const std::vector<std::string>& armored_keys) {
  json j = json::array();
  for (const auto& k : armored_keys) j.push_back(Base64Encode(k));
  return j.dump();
}

Result<EncryptMessage> EncryptString(std::string_view plaintext, std::string_view public_keys_json) {
  SharedRing recipients = KEZ_TRY(internal::PublicRing(public_keys_json));
  // Marked binary: the bytes are sent as given, and a text flag would let the receiver rewrite
  // their line ends.
  return EncryptMessage{KEZ_TRY(recipients->EncryptArmored(plaintext, false, nullptr))};
}

Result<EncryptMessage> EncryptAndSignString(std::string_view plaintext, std::string_view public_keys_json,
                                            std::string_view armored_private_key, std::string_view passphrase) {
  // Recipients are read first so that their errors come before those of the signing key.
  SharedRing recipients = KEZ_TRY(internal::PublicRing(public_keys_json));
  SharedRing signer = KEZ_TRY(internal::UnlockedArmoredRing(armored_private_key, passphrase));
  return EncryptMessage{KEZ_TRY(recipients->EncryptArmored(plaintext, false, signer.get()))};
}

Result<DecryptedMessage> DecryptString(std::string_view armored_message, std::string_view armored_private_key,
                                       std::string_view passphrase) {
  SharedRing ring = KEZ_TRY(internal::UnlockedArmoredRing(armored_private_key, passphrase));
  PGPMessage msg = KEZ_TRY(NewPGPMessageFromArmored(armored_message));
  return ring->DecryptAndVerify(msg, nullptr, 0);
}

Result<DecryptedMessage> DecryptStringWithMultipleKeys(std::string_view armored_message,
                                                       std::string_view private_keys_json,
                                                       std::string_view sender_public_keys_json,
                                                       std::string_view passphrase) {
  return helper::DecryptMessageArmored(private_keys_json, sender_public_keys_json, passphrase, armored_message);
}

Result<PGPKeyPair> GenerateKeyPairWithUids(std::string_view uids_json, std::string_view passphrase) {
  auto m = KEZ_TRY(helper::GenerateKey(uids_json, passphrase, "rsa", 4096));
  return KeyPairFromMap(m);
}

Result<PGPKeyPair> ImportPrivateKey(std::string_view armored_private_key, std::string_view passphrase) {
  Key key = KEZ_TRY(ParsePrivate(armored_private_key));
  // A key that no passphrase protects would open with whatever the user typed, and would be
  // kept as it came: in the clear.
  if (KEZ_TRY(key.IsUnlocked())) return Fail(PgpError("the private key is not protected by a passphrase"));
  Key unlocked = KEZ_TRY(key.Unlock(passphrase));
  return PairOf(unlocked);
}

Result<PGPKeyPair> VerifyPublicKey(std::string_view armored_public_key) {
  Key key = KEZ_TRY(NewKeyFromArmored(armored_public_key));
  if (key.IsPrivate()) return Fail(ErrorKind::Invalid, "Not a public key");
  PGPKeyPair p = KEZ_TRY(PairOf(key));
  p.PrivateKey.clear();
  return p;
}

namespace {

// The public packets of a text holding one key, binary.
Result<Key> OneKey(std::string_view text) { return NewKeyFromArmored(text); }

// The designated revokers a signature names (its revocation-key subpackets), by fingerprint,
// sorted; none where the packet cannot be read.
std::vector<std::string> RevokersOf(rnp_signature_handle_t sig) {
  std::vector<std::string> out;
  internal::RnpString dump;
  if (rnp_signature_packet_to_json(sig, 0, &dump.s) != RNP_SUCCESS) return out;
  auto packets = json::parse(dump.str(), nullptr, false);
  if (!packets.is_array()) return out;
  for (const auto& packet : packets) {
    if (!packet.is_object() || !packet.contains("subpackets") || !packet["subpackets"].is_array()) continue;
    for (const auto& sub : packet["subpackets"]) {
      if (sub.is_object() && sub.value("type", 0) == 12 && sub.contains("fingerprint") && sub["fingerprint"].is_string())
        out.push_back(sub["fingerprint"].get<std::string>());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the signatures over one part of the key (the primary key, a user id, a subkey) that a
// newer signature of the same kind by the same signer over the same part supersedes: an older
// self-signature carries nothing in force once the key was renewed, and tools drop it then (gpg
// does), so a text that still holds it holds nothing more. Revocations always stay, and so does a
// signature naming a designated revoker the newer one does not name: gpg's addrevoker writes one
// direct-key signature per revoker, and every one of them is in force.
Status DropSuperseded(rnp_key_handle_t owner, const std::vector<rnp_signature_handle_t>& sigs) {
  struct Read {
    std::string kind, signer;
    uint32_t created = 0;
    std::vector<std::string> revokers;
  };
  std::vector<Read> read;
  for (auto* sig : sigs) {
    Read r;
    internal::RnpString type, keyid;
    rnp_signature_get_type(sig, &type.s);
    rnp_signature_get_keyid(sig, &keyid.s);
    rnp_signature_get_creation(sig, &r.created);
    const std::string t = type.str();
    if (t.starts_with("certification (")) r.kind = "certification";
    else if (t == "subkey binding" || t == "direct") r.kind = t;
    r.signer = keyid.str();
    if (!r.kind.empty()) r.revokers = RevokersOf(sig);
    read.push_back(std::move(r));
  }
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (read[i].kind.empty()) continue;
    const bool superseded = std::any_of(read.begin(), read.end(), [&](const Read& other) {
      return other.kind == read[i].kind && other.signer == read[i].signer && other.created > read[i].created &&
             std::includes(other.revokers.begin(), other.revokers.end(), read[i].revokers.begin(), read[i].revokers.end());
    });
    if (!superseded) continue;
    rnp_result_t rc = rnp_signature_remove(owner, sigs[i]);
    if (rc != RNP_SUCCESS) return Fail(internal::RnpError(rc));
  }
  return Ok();
}

// Collects the signatures `count`/`at` read, drops the superseded ones and frees the handles.
template <class Owner, class Count, class At>
Status PruneSignatures(rnp_key_handle_t remover, Owner owner, Count count, At at) {
  size_t n = 0;
  if (count(owner, &n) != RNP_SUCCESS) return Ok();
  std::vector<rnp_signature_handle_t> sigs;
  for (size_t i = 0; i < n; ++i) {
    rnp_signature_handle_t sig = nullptr;
    if (at(owner, i, &sig) == RNP_SUCCESS && sig) sigs.push_back(sig);
  }
  Status st = DropSuperseded(remover, sigs);
  for (auto* sig : sigs) rnp_signature_handle_destroy(sig);
  return st;
}

// The public packets of the key `fingerprint` that the texts hold together, merged as the OpenPGP
// library merges texts of one key (each packet once, whatever its order), less the user ids whose
// e-mail is one of `dropped_emails`. `in_force` also leaves the superseded signatures out: the view
// two texts are compared by, never a text to keep.
Result<std::string> Merged(const std::string& fingerprint, const std::vector<const std::string*>& texts,
                           const std::vector<std::string>& dropped_emails, bool in_force) {
  internal::Ffi ffi(GetUnixTime());
  for (const auto* text : texts) KEZ_TRY(ffi.ImportPublicAdds(*text));
  internal::KeyHandle primary = KEZ_TRY(ffi.ByFingerprint(fingerprint));
  KEZ_CHECK(internal::RemoveUidsWithEmails(primary, dropped_emails));
  if (in_force) {
    KEZ_CHECK(PruneSignatures(primary, primary.h, rnp_key_get_signature_count, rnp_key_get_signature_at));
    size_t n = 0;
    rnp_key_get_uid_count(primary, &n);
    for (size_t i = 0; i < n; ++i) {
      rnp_uid_handle_t uid = nullptr;
      if (rnp_key_get_uid_handle_at(primary, i, &uid) != RNP_SUCCESS) continue;
      Status st = PruneSignatures(primary, uid, rnp_uid_get_signature_count, rnp_uid_get_signature_at);
      rnp_uid_handle_destroy(uid);
      KEZ_CHECK(st);
    }
    for (auto& sub : internal::Subkeys(primary))
      KEZ_CHECK(PruneSignatures(sub.h, sub.h, rnp_key_get_signature_count, rnp_key_get_signature_at));
  }
  return internal::ExportKey(primary, false);
}
Result<std::string> InForce(const std::string& fingerprint, const std::vector<const std::string*>& texts,
                            const std::vector<std::string>& dropped_emails = {}) {
  return Merged(fingerprint, texts, dropped_emails, true);
}

// Whether the packets `brought` hold one the packets `held` lack.
Result<bool> PacketsAdd(const std::string& held, const std::string& brought) {
  internal::Ffi ffi(GetUnixTime());
  KEZ_CHECK(ffi.Import(held));
  return ffi.ImportPublicAdds(brought);
}

// The packets in force of two texts of one key: of `held` alone, and of both merged.
struct InForcePair {
  std::string held, merged;
};
Result<InForcePair> HeldAndMerged(const Key& held, const Key& brought) {
  const std::string h = KEZ_TRY(held.PublicData()), b = KEZ_TRY(brought.PublicData());
  return InForcePair{KEZ_TRY(InForce(held.FingerPrint(), {&h})), KEZ_TRY(InForce(held.FingerPrint(), {&h, &b}))};
}

}  // namespace

Result<bool> KeyTextAdds(std::string_view held, std::string_view brought) {
  Key h = KEZ_TRY(OneKey(held)), b = KEZ_TRY(OneKey(brought));
  if (h.FingerPrint() != b.FingerPrint()) return true;
  auto both = KEZ_TRY(HeldAndMerged(h, b));
  return PacketsAdd(both.held, both.merged);
}

Result<KeyTextMerge> MergeKeyTexts(std::string_view held, std::string_view brought,
                                   const std::vector<std::string>& dropped_emails) {
  Key h = KEZ_TRY(OneKey(held)), b = KEZ_TRY(OneKey(brought));
  if (h.FingerPrint() != b.FingerPrint()) return Fail(PgpError("the texts hold two different keys"));
  const std::string fingerprint = h.FingerPrint();
  const std::string held_packets = KEZ_TRY(h.PublicData()), brought_packets = KEZ_TRY(b.PublicData());
  auto both = KEZ_TRY(HeldAndMerged(h, b));
  KeyTextMerge out;
  out.Adds = KEZ_TRY(PacketsAdd(both.held, both.merged));
  out.Changed = out.Adds;
  if (!dropped_emails.empty()) {
    const std::string kept = KEZ_TRY(InForce(fingerprint, {&held_packets, &brought_packets}, dropped_emails));
    out.Changed = KEZ_TRY(PacketsAdd(both.held, kept)) || KEZ_TRY(PacketsAdd(kept, both.held));
  }
  // What is kept is the library's merge whole: the comparison's view leaves superseded signatures
  // out, a text kept never does.
  const std::string whole = KEZ_TRY(Merged(fingerprint, {&held_packets, &brought_packets}, dropped_emails, false));
  // The caller's own text is kept where it holds exactly the merged packets (a private text never is).
  const bool as_brought = !b.IsPrivate() && !KEZ_TRY(PacketsAdd(brought_packets, whole)) &&
                          (dropped_emails.empty() || !KEZ_TRY(PacketsAdd(whole, brought_packets)));
  out.Text = as_brought ? std::string(brought) : EncodeArmor(whole, kPublicKeyBlock, {});
  return out;
}

Result<PGPKeyPair> ChangePassphrase(std::string_view armored_private_key, std::string_view old_passphrase,
                                    std::string_view new_passphrase) {
  Key key = KEZ_TRY(ParsePrivate(armored_private_key));
  Key unlocked = KEZ_TRY(key.Unlock(old_passphrase));
  Key relocked = KEZ_TRY(unlocked.Lock(new_passphrase));
  // Nothing opened with the old passphrase stays open once the key has a new one.
  ForgetUnlockedKeys();
  return PairOf(relocked);
}

Result<PGPKeyPair> AddUids(std::string_view armored_private_key, std::string_view passphrase,
                           std::string_view uids_json) {
  Key key = KEZ_TRY(ParsePrivate(armored_private_key));
  auto uids = KEZ_TRY(internal::ReadUidList(uids_json));
  Key changed = KEZ_TRY(key.AddUids(passphrase, uids));
  return PairOf(changed);
}

Result<PGPKeyPair> RemoveUids(std::string_view armored_private_key, std::string_view passphrase,
                              std::string_view uids_json) {
  Key key = KEZ_TRY(ParsePrivate(armored_private_key));
  auto uids = KEZ_TRY(internal::ReadUidList(uids_json));
  Key changed = KEZ_TRY(key.RemoveUids(passphrase, uids));
  return PairOf(changed);
}

Result<PGPKeyPair> SyncUids(std::string_view armored_private_key, std::string_view passphrase,
                            std::string_view add_json, std::string_view remove_json) {
  Key key = KEZ_TRY(ParsePrivate(armored_private_key));
  auto add = KEZ_TRY(internal::ReadUidList(add_json));
  auto remove = KEZ_TRY(internal::ReadUidList(remove_json));
  Key changed = KEZ_TRY(key.SyncUids(passphrase, add, remove));
  return PairOf(changed);
}

namespace helper {

Result<KeyPairMap> GenerateKey(std::string_view uids_json, std::string_view passphrase, std::string_view key_type,
                               int bits) {
  auto uids = KEZ_TRY(internal::ReadUidList(uids_json));
  if (uids.empty()) return Fail(PgpError("invalid uid format"));
  if (key_type != "rsa") return Fail(PgpError("unsupported key type"));
  Key generated = KEZ_TRY(pgp::GenerateKey(uids[0].Name, uids[0].Email, bits));
  auto locked = generated.Lock(passphrase);
  if (locked && uids.size() > 1) {
    std::vector<PGPKeyUid> rest(uids.begin() + 1, uids.end());
    locked = locked->AddUids(passphrase, rest);
  }
  generated.ClearPrivateParams();
  if (!locked) return Fail(locked.error());
  return locked->GetPGPKeyPairMap();
}

Result<DecryptedMessage> DecryptMessageArmored(std::string_view private_keys_json,
                                               std::string_view sender_public_keys_json,
                                               std::string_view passphrase, std::string_view armored_message) {
  std::vector<std::string> list = KEZ_TRY(internal::ReadTextList(private_keys_json));
  if (list.empty()) return Fail(ErrorKind::Invalid, "No keys found");
  std::optional<PGPMessage> msg;
  SharedRing verify;
  bool verify_read = false;
  // A user may hold keys under different passphrases (a key made or brought later under a new
  // one): a key this passphrase does not open is passed over. When no key decrypts, a key left
  // unopened is the likelier holder, so its error (a passphrase to ask again for) comes first.
  std::optional<Error> not_unlocked, not_decrypted, not_read;
  auto open_with = [&](const std::string& text, const Key& key) -> Result<SharedRing> {
    if (SharedRing kept = internal::FindUnlockedRing(text, KeyTextForm::kBase64Armored, passphrase)) return kept;
    return internal::UnlockAndKeep(text, KeyTextForm::kBase64Armored, passphrase, key);
  };
  // The message and the senders' keys are read once a key is open.
  auto prepare = [&]() -> Status {
    if (!msg) msg = KEZ_TRY(NewPGPMessageFromArmored(armored_message));
    if (!verify_read && !sender_public_keys_json.empty()) verify = KEZ_TRY(internal::PublicRing(sender_public_keys_json));
    verify_read = true;
    return Ok();
  };
  // A key an earlier version stored in the clear "opens" with any passphrase. It is tried only
  // once the passphrase opened one of the protected keys (or when there is none), so that a wrong
  // passphrase gets the same unlock error whichever key the message is for.
  std::vector<std::pair<const std::string*, Key>> in_clear;
  bool any_protected = false, opened_protected = false;
  for (const auto& text : list) {
    auto key = NewKeyFromBase64Armored(text);
    if (!key) {
      not_read = key.error();
      continue;
    }
    if (auto locked = key->IsLocked(); locked && !*locked) {
      in_clear.emplace_back(&text, std::move(*key));
      continue;
    }
    any_protected = true;
    auto ring = open_with(text, *key);
    if (!ring) {
      if (!not_unlocked) not_unlocked = ring.error();
      continue;
    }
    opened_protected = true;
    KEZ_CHECK(prepare());
    auto result = (*ring)->DecryptAndVerify(*msg, verify.get(), 0);
    if (result) return result;
    not_decrypted = result.error();
  }
  if (!any_protected || opened_protected) {
    for (const auto& [text, key] : in_clear) {
      auto ring = open_with(*text, key);
      if (!ring) {
        if (!not_unlocked) not_unlocked = ring.error();
        continue;
      }
      KEZ_CHECK(prepare());
      auto result = (*ring)->DecryptAndVerify(*msg, verify.get(), 0);
      if (result) return result;
      not_decrypted = result.error();
    }
  }
  if (not_unlocked) return Fail(*not_unlocked);
  if (not_decrypted) return Fail(*not_decrypted);
  if (not_read) return Fail(*not_read);
  return Fail(ErrorKind::Invalid, "No keys found");
}

}  // namespace helper

}  // namespace kez::pgp
