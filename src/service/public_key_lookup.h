// The armored public key of a mail address: first the active key of the local service user who
// owns the address (the asking user or one of its friends), then the service's key directory.
// Incoming-mail decryption, signature checks, sending and the key handlers use it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/kez_user.h"

namespace kez::service {

struct PublicKeyAnswer {
  std::string Key;                   // armored; empty when none was found
  std::optional<std::string> Error;  // set when none was found: the service's error description
  bool LookupFailed = false;         // worth asking again later: set unless the service said 404
};
// The service's key counts only when one of its user ids carries the address.
PublicKeyAnswer GetPublicKeyByEmail(const store::KezUser& user, const std::string& address);

struct PublicKeysAnswer {
  std::map<std::string, std::string> Keys;  // by address as asked; the local ones also on error
  std::optional<std::string> Error;
};
// Local keys first, then one service call for the rest (made even when nothing is left). A key
// from the service is taken only for an address that was asked for and that its user ids carry.
PublicKeysAnswer GetPublicKeysByEmails(const store::KezUser& user, const std::vector<std::string>& addresses);

}  // namespace kez::service
