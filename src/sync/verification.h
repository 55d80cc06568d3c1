// Checks of OpenPGP detached signatures on incoming mail against the sender's own key, trying the
// signed text as it came, as quoted-printable, and both again without the line breaks at its ends.
#pragma once
#include <functional>
#include <string>
#include <string_view>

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

// Whether two texts say the same words in the same order, line breaks and runs of blanks aside.
bool SameWords(std::string_view a, std::string_view b);

// The signature check of a message with these bodies. The program's signed form signs the text
// body alone (the HTML body when there is no text); the message shows more than that when it
// carries an encrypted part (shown decrypted instead, vouched for only by a signature inside it)
// or an HTML alternative that says other words than the signed text. `check` runs over the
// signed body only when that body is what the message shows; otherwise the answer is a definite
// "not verified", with no key looked up.
VerificationOutcome VerifyShownBody(const std::string& text_body, const std::string& html_body, bool encrypted,
                                    const std::function<VerificationOutcome(const std::string& signed_text)>& check);
// The same with the sender's key from `lookup`.
VerificationOutcome VerifyMessageSignature(const store::KezUser& user, const std::string& text_body,
                                           const std::string& html_body, bool encrypted,
                                           const std::string& armored_signature, const std::string& sender,
                                           const SenderKeyLookup& lookup);

}  // namespace kez::sync
