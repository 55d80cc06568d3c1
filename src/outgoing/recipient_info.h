// The key information of one recipient address of an encrypted send, as the protection choice
// finds it and every encrypted road's request carries it.
#pragma once
#include <map>
#include <string>

namespace kez::outgoing {

// Verified is true exactly when the key came from the key directory ("api"); PublicKey is empty
// exactly when no key was found (empty source).
struct EmailRecipientInfo {
  bool Verified = false;
  std::string PublicKey;
  std::string PublicKeySource;

  bool operator==(const EmailRecipientInfo&) const = default;
};
// Keyed by the address exactly as written in its list (blanks included).
using RecipientInfoMap = std::map<std::string, EmailRecipientInfo>;

}  // namespace kez::outgoing
