// Binding of public keys to sender addresses.
#include "sync/sender_keys.h"

#include <nlohmann/json.hpp>

#include "pgp/helper.h"
#include "service/public_key_lookup.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {

SenderKeyLookup ServiceSenderKeyLookup() {
  return [](const store::KezUser& asking, const std::string& address) {
    // An absent error becomes an empty string, since the answer's error field is a plain string.
    auto answer = service::GetPublicKeyByEmail(asking, address);
    return SenderKeyAnswer{answer.Key, answer.Error.value_or(""), answer.LookupFailed};
  };
}

Result<std::string> PublicKeyBoundTo(const std::string& armored_key, const std::string& address) {
  auto pair = pgp::VerifyPublicKey(armored_key);
  if (!pair) return Fail(pair.error());
  const std::string wanted = ToLower(Trim(address));
  // Parsing with exceptions off turns malformed JSON into a discarded value, which fails the array
  // check and ends in the error below.
  auto uids = nlohmann::json::parse(pair->UidEmails, nullptr, false);
  // Without the empty check, a blank address would match a blank user id.
  if (!wanted.empty() && uids.is_array()) {
    for (const auto& uid : uids)
      if (uid.is_string() && ToLower(Trim(uid.get<std::string>())) == wanted) return pair->PublicKey;
  }
  return Fail(ErrorKind::Crypto, "public key " + pair->KeyId + " is not bound to the sender's address");
}

std::vector<std::string> KeysBoundTo(const std::vector<std::string>& armored_keys, const std::string& address,
                                     const std::string& log_prefix) {
  std::vector<std::string> out;
  // Order and duplicates are kept; one bad key does not stop the rest, and the result may be
  // empty.
  for (const auto& key : armored_keys) {
    auto bound = PublicKeyBoundTo(key, address);
    if (!bound) {
      log::Info(log_prefix, "public key import error for", address, bound.error().message);
      continue;
    }
    out.push_back(*bound);
  }
  return out;
}

}  // namespace kez::sync
