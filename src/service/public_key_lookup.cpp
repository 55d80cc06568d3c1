// Public keys by address: the local key store first, the service's key directory after.
#include "service/public_key_lookup.h"

#include <nlohmann/json.hpp>

#include "crypto/pgp_key.h"
#include "pgp/helper.h"
#include "service/api.h"
#include "service/current_login.h"
#include "service/kez_user_sync.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::service {
namespace {

// The active public key of the local owner of the address; a failed lookup counts as none.
std::optional<std::string> LocalKey(const store::KezUser& user, const std::string& address) {
  auto owner = LookupKezUserByEmail(user, address);
  if (!owner || !*owner || (*owner)->ActivePublicKeyId <= 0) return std::nullopt;
  auto key = crypto::GetPgpKeyById((*owner)->ActivePublicKeyId);
  if (!key) return std::nullopt;
  return key->Content;
}

std::string Trimmed(const std::string& address) {
  const size_t first = address.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return address.substr(first, address.find_last_not_of(' ') - first + 1);
}

// Whether an armored public key has a user id with that address (letter case aside). A key the
// service files under an address it does not carry would let a stranger's key stand for it.
bool KeyCarries(const std::string& armored, const std::string& address) {
  auto verified = pgp::VerifyPublicKey(armored);
  if (!verified) return false;
  auto emails = nlohmann::json::parse(verified->UidEmails, nullptr, false);
  if (!emails.is_array()) return false;
  const std::string wanted = ToLower(Trimmed(address));
  for (const auto& e : emails) {
    if (e.is_string() && ToLower(e.get<std::string>()) == wanted) return true;
  }
  return false;
}

}  // namespace

PublicKeyAnswer GetPublicKeyByEmail(const store::KezUser& user, const std::string& address) {
  PublicKeyAnswer out;
  if (auto local = LocalKey(user, address)) {
    out.Key = std::move(*local);
    return out;
  }
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = GetPublicKeyByEmail(access, refresh, address);
  const std::string path = "/contacts/base64(" + address + ")/public_key";
  if (!reply.Ok()) {
    const std::string description = reply.Error ? reply.Error->ErrorDescription : std::string();
    LogApiResponse("error", "GET", path, description, reply.Status);
    out.Error = description;
    out.LookupFailed = reply.Status != 404;
    return out;
  }
  KeepRenewedTokens(reply.Renewed);
  if (!KeyCarries(reply.Value->Content, address)) {
    LogApiResponse("error", "GET", path, "the key carries no user id with this address", reply.Status);
    out.Error = "The public key found does not belong to this address.";
    return out;
  }
  LogApiResponse("success", "GET", path, "", reply.Status);
  out.Key = reply.Value->Content;
  return out;
}

PublicKeysAnswer GetPublicKeysByEmails(const store::KezUser& user, const std::vector<std::string>& addresses) {
  PublicKeysAnswer out;
  std::vector<std::string> remaining;
  for (const auto& address : addresses) {
    if (auto local = LocalKey(user, address)) {
      out.Keys[address] = std::move(*local);
    } else {
      remaining.push_back(address);
    }
  }
  const std::string joined = Join(remaining, ",");
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = GetPublicKeysByEmails(access, refresh, joined);
  const std::string path = "/contacts/public_keys?emails=" + joined;
  if (!reply.Ok()) {
    const std::string description = reply.Error ? reply.Error->ErrorDescription : std::string();
    LogApiResponse("error", "GET", path, description, reply.Status);
    out.Error = description;
    return out;
  }
  KeepRenewedTokens(reply.Renewed);
  log::Info("len(publicKeysHashFromAPI)", reply.Value->size());
  for (const auto& [answered, key] : *reply.Value) {
    // Filed under the address as it was asked, so callers find it by their own spelling.
    const std::string* asked = nullptr;
    for (const auto& r : remaining) {
      if (ToLower(Trimmed(r)) == ToLower(Trimmed(answered))) asked = &r;
    }
    if (!asked) {
      log::Error("[GetPublicKeysByEmails] the service answered a key for an address not asked for; dropped");
      continue;
    }
    if (!KeyCarries(key.Content, *asked)) {
      log::Error("[GetPublicKeysByEmails] a key of the service carries no user id with its address; dropped");
      continue;
    }
    out.Keys[*asked] = key.Content;
  }
  LogApiResponse("success", "GET", path, "", reply.Status);
  return out;
}

}  // namespace kez::service
