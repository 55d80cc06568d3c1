// Checks of OpenPGP detached signatures on incoming mail against the sender's own key, trying the
// signed text as it came, as quoted-printable, and both again without the line breaks at its ends.
#pragma once
#include <string>

#include "store/kez_user.h"
#include "sync/sender_keys.h"
#include "util/result.h"

namespace kez::sync {

// What a check tells its caller: verified, not verified (both false), or not checked because
// the sender's key could not be obtained (the caller tries again later).
struct VerificationOutcome {
  bool verified = false;
  bool not_checked = false;
};

// One attempt: the signature over `text` checked with the sender's key, which must be bound to
// the sender's address.
struct VerificationAttempt {
  bool verified = false;
  Status status;                  // why it did not verify
  bool key_lookup_failed = false;
};

VerificationAttempt VerifySignedMessage(const store::KezUser& user, const std::string& text,
                                        const std::string& armored_signature, const std::string& sender,
                                        const SenderKeyLookup& lookup);
// The text as given, then quoted-printable encoded.
VerificationOutcome DoRetryVerifySignedMessage(const store::KezUser& user, const std::string& text,
                                               const std::string& armored_signature, const std::string& sender,
                                               const SenderKeyLookup& lookup);
// The entry point of every caller: at most four attempts, the first success ends them.
VerificationOutcome RetryVerifySignedMessage(const store::KezUser& user, const std::string& text,
                                             const std::string& armored_signature, const std::string& sender,
                                             const SenderKeyLookup& lookup);

}  // namespace kez::sync
