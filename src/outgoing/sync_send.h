// The synchronous send: the whole send in the time of the call (SMTP at once, the Sent copy
// filed directly), with no outbox record and no job; drafts go straight to the Drafts folder.
#pragma once
#include <string>

#include "outgoing/outbox.h"
#include "outgoing/send.h"
#include "store/email_account.h"

namespace kez::outgoing {

// The size limit of an encrypted message in MiB (the configuration's MaxAttachmentSize).
void SetMaxAttachmentMib(double mib);
double MaxAttachmentMib();

// The OpenPGP key list of a send: a JSON array of the standard base64 of armored public keys,
// the sender's first, then each recipient's key in the order of the recipient list. A
// recipient without a key fails with ("netpgp", "No public key exist for <address>").
std::variant<std::string, SendResult> RecipientKeyList(const SendPrologue& prologue, const SendEmailRequest& request);

// Encrypts the prologue's message (PGP/MIME) to the key list, signing it too when asked;
// refuses a message over the size limit with ("max_upload_limit", "Max file size exceeded.").
SendResult EncryptOutgoingMessage(SendPrologue& prologue, const SendEmailRequest& request);

// Plain, signed or OpenPGP-encrypted send without an outbox record.
SendResult SendEmailBackup(const store::EmailAccount& account, const SendEmailRequest& request);

// Files the built message in the account's Drafts folder with the flag "\Draft"; the kind of
// the result is always empty.
SendResult SendDraft(const SendPrologue& prologue, mime::Message& message, const SendEmailRequest& request);

}  // namespace kez::outgoing
