// The send prologue shared by every send road (settings, user, login check, recipients, keys,
// message and attachments) and the plain and signed road that stores the outbox record.
#pragma once
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "crypto/pgp_key.h"
#include "mime/message.h"
#include "outgoing/outbox.h"
#include "smtp/client.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "store/kez_user.h"

namespace kez::outgoing {

// Options every outgoing SMTP dialogue uses (tests point them at their servers).
void SetSmtpOptions(smtp::Options options);
smtp::Options GetSmtpOptions();

// What the prologue leaves to the road that goes on from it.
struct SendPrologue {
  store::EmailAccount account;
  store::EmailSettings settings;
  store::KezUser user;
  std::string password;                      // empty for OAuth accounts
  std::vector<std::string> recipients;       // To, Cc and Bcc joined, as split
  std::vector<std::string> cc, bcc;
  std::optional<crypto::PgpKey> private_key;  // when signing
  std::optional<crypto::PgpKey> public_key;   // when encrypting
  mime::Message message;
};

// The SASL client of the account's outgoing login: XOAUTH2 for OAuth accounts, none otherwise.
std::unique_ptr<smtp::SaslClient> OutgoingSasl(const store::EmailSettings& settings);
// Whether a login failure is the server refusing the credentials (534, 535); time-outs, dropped
// connections and other replies say nothing about them.
bool IsLoginRefusal(const Error& e);

// "host:port" of the outgoing server.
std::string OutgoingAddress(const store::EmailSettings& settings);

struct PrologueOptions {
  // Whether the signature images of the request are attached (the synchronous send does not).
  bool attach_signature_images = true;
};

// Runs the prologue for the account and request. The account must belong to the logged-in
// user. On failure the result pair of the failing step is returned.
std::variant<SendPrologue, SendResult> RunSendPrologue(const store::EmailAccount& account,
                                                       const SendEmailRequest& request,
                                                       const PrologueOptions& options = {});

// The plain and signed road: prologue, detached signature when asked, outbox record, delivery
// job, removal of the replaced draft and of the used uploads.
SendResult SendEmail(const store::EmailAccount& account, const SendEmailRequest& request);

// The after-store steps every road shares: queue the first job (its error is returned with kind
// "db" and the record removed again), hand the named attachment ids over to the record, remove
// the replaced draft.
SendResult FinishStoredSend(const SendPrologue& prologue, const SendEmailRequest& request,
                            const store::KezEmail& stored, bool service_upload_first);

}  // namespace kez::outgoing
