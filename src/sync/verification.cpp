// Detached-signature checks of incoming mail with their four forms of the signed text.
#include "sync/verification.h"

#include "mime/html_text.h"
#include "pgp/helper.h"
#include "pgp/keyring.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::sync {
namespace {

// Decides whether a detached signature vouches for what a message shows. VerifyMessageSignature
// first has VerifyShownBody compare the bodies, and only a body that stands for the whole message
// goes on to RetryVerifySignedMessage. That runs DoRetryVerifySignedMessage on the text as given
// and then trimmed, and each run calls VerifySignedMessage on the plain and the quoted-printable
// form. No state is kept between attempts, so each one looks the sender's key up again, and a
// failed lookup ends the chain as "not checked".
Error InvalidSignature() { return Error(ErrorKind::Crypto, "Invalid signature"); }

// Strips CR and LF at both ends only; spaces, tabs and inner line breaks stay, so "\r\nHi \r\n"
// becomes "Hi ". Text made of line breaks alone becomes empty.
std::string TrimLineBreaks(const std::string& text) {
  size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The next word of `s` from `pos` on (empty at the end), `pos` moved past it.
std::string_view NextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  const size_t start = pos;
  while (pos < s.size() && !IsBlank(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

}  // namespace

// Walks both texts in step, one word at a time, without building word lists. "a  b\n" equals "a
// b", but "ab" does not, since a blank must part the same words in both.
bool SameWords(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    std::string_view x = NextWord(a, i), y = NextWord(b, j);
    if (x != y) return false;
    // Both words are equal here, so an empty one means both texts ended together; if only one had
    // ended, the comparison above would already have failed.
    if (x.empty()) return true;
  }
}

VerificationOutcome VerifyShownBody(const std::string& text_body, const std::string& html_body, bool encrypted,
                                    const std::function<VerificationOutcome(const std::string& signed_text)>& check) {
  // The HTML alternative is compared as the sender's side made the text alternative from it.
  const bool covers_shown = !encrypted && (text_body.empty() || html_body.empty() ||
                                           SameWords(mime::HtmlToText(html_body), text_body));
  if (!covers_shown) {
    log::Info("the signature covers only part of what the message shows: not verified");
    return {false, false};
  }
  // With both bodies empty the check still runs, over an empty text.
  return check(text_body.empty() ? html_body : text_body);
}

VerificationOutcome VerifyMessageSignature(const store::KezUser& user, const std::string& text_body,
                                           const std::string& html_body, bool encrypted,
                                           const std::string& armored_signature, const std::string& sender,
                                           const SenderKeyLookup& lookup) {
  return VerifyShownBody(text_body, html_body, encrypted, [&](const std::string& signed_text) {
    return RetryVerifySignedMessage(user, signed_text, armored_signature, sender, lookup);
  });
}

VerificationAttempt VerifySignedMessage(const store::KezUser& user, const std::string& text,
                                        const std::string& armored_signature, const std::string& sender,
                                        const SenderKeyLookup& lookup) {
  log::Info("VerifySignedMessage.Exec", text.size());
  // An absent lookup counts as a failed one, so the outcome becomes "not checked" rather than "not
  // verified".
  SenderKeyAnswer answer = lookup ? lookup(user, sender) : SenderKeyAnswer{{}, "no key lookup", true};
  // The lookup's own flag tells a key that could not be fetched from a sender who has none; only
  // the first stops the retries.
  if (answer.armored_key.empty()) return {false, Fail(InvalidSignature()), answer.lookup_failed};
  // A key not bound to the sender is a definite failure, so a valid signature by someone else's
  // key does not count.
  auto bound = PublicKeyBoundTo(answer.armored_key, sender);
  if (!bound) return {false, Fail(bound.error()), false};
  auto ok = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({*bound}), text, armored_signature);
  if (!ok) return {false, Fail(ok.error()), false};
  if (*ok) return {true, Ok(), false};
  return {false, Fail(InvalidSignature()), false};
}

VerificationOutcome DoRetryVerifySignedMessage(const store::KezUser& user, const std::string& text,
                                               const std::string& armored_signature, const std::string& sender,
                                               const SenderKeyLookup& lookup) {
  log::Info("DoRetryVerifySignedMessage len(rawMessage)", text.size());
  auto first = VerifySignedMessage(user, text, armored_signature, sender, lookup);
  if (!first.status) log::Info("Verification error", first.status.error().message);
  if (first.key_lookup_failed) return {false, true};
  if (first.verified) {
    log::Info("Verification success");
    return {true, false};
  }
  // The signature covers exact bytes, so one made over the encoded form can match only after the
  // same encoding: "a=b" is tried as "a=3Db".
  auto second = VerifySignedMessage(user, QuotedPrintableEncode(text), armored_signature, sender, lookup);
  if (!second.status) log::Info("Verification error with quote printable", second.status.error().message);
  if (second.key_lookup_failed) return {false, true};
  if (second.verified) {
    log::Info("Verification success with quote printable.");
    return {true, false};
  }
  return {false, false};
}

VerificationOutcome RetryVerifySignedMessage(const store::KezUser& user, const std::string& text,
                                             const std::string& armored_signature, const std::string& sender,
                                             const SenderKeyLookup& lookup) {
  log::Info("RetryVerifySignedMessage with raw message");
  auto outcome = DoRetryVerifySignedMessage(user, text, armored_signature, sender, lookup);
  // A failed lookup must leave here unchanged; going on could replace it with a definite "not
  // verified".
  if (outcome.verified || outcome.not_checked) return outcome;
  log::Info("RetryVerifySignedMessage after trimming newlines to support legacy messages.");
  return DoRetryVerifySignedMessage(user, TrimLineBreaks(text), armored_signature, sender, lookup);
}

}  // namespace kez::sync
