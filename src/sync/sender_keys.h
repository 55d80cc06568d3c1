// The public key that may vouch for a sender: the lookup of a sender's key (a locally known
// service user's active key, else the service's key directory) and the check that binds a key
// to the sender's address.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "store/kez_user.h"
#include "util/result.h"

namespace kez::sync {

// What a key lookup for one address gives: the armored key, or why there is none.
struct SenderKeyAnswer {
  std::string armored_key;     // empty: no key
  std::string error;           // the reason when there is no key
  bool lookup_failed = false;  // the directory failed to answer (not merely "no such key")
};

// Looks up the public key of an address for the asking (logged-in) user.
using SenderKeyLookup = std::function<SenderKeyAnswer(const store::KezUser& asking, const std::string& address)>;

// The service module's lookup: a locally known service user's active key, else the service's
// key directory.
SenderKeyLookup ServiceSenderKeyLookup();

// The armored public key when it parses and one of its user ids carries `address` (compared
// without regard to letter case); an error otherwise. Keys of anyone else never vouch for a
// sender, whoever hands them over.
Result<std::string> PublicKeyBoundTo(const std::string& armored_key, const std::string& address);

// Each key of the list that is bound to the address, logged and skipped otherwise.
std::vector<std::string> KeysBoundTo(const std::vector<std::string>& armored_keys, const std::string& address,
                                     const std::string& log_prefix);

}  // namespace kez::sync
