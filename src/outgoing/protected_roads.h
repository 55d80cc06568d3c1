// The protected send roads: OpenPGP, service-encrypted and password-protected, new messages and
// replies. Each builds its message on the shared send prologue, stores one outbox record and
// queues its first job; nothing leaves the program here. The size limit is SetMaxAttachmentMib's.
#pragma once
#include <string>

#include "outgoing/outbox.h"
#include "outgoing/recipient_info.h"
#include "store/email_account.h"

namespace kez::outgoing {

// The compose form of a service-protected new message ("encrypted_plus", "passwordless" or
// "symmetric").
struct SendKezEncryptedEmailRequest {
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  std::string Attachments;
  std::string SignatureAttachments;
  std::string DraftEmailIdentifier;
  int IsSigned = 0;
  std::string Passphrase;  // of the user's private key, for signing
  std::string MessagePassphrase;
  std::string ConfirmMessagePassphrase;
  std::string PasswordHint;
  std::string ExpirationTime;
  RecipientInfoMap RecipientsWithPublicKey;
  std::string MessageType;
  std::string ReplyToMessageId;
};

// The compose form of a reply to a service-held message.
struct SendKezEncryptedEmailReplyRequest {
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  std::string Attachments;
  std::string SignatureAttachments;
  std::string DraftEmailIdentifier;
  std::string Passphrase;
  int IsSigned = 0;
  std::string KezMessageId;  // the parent's service serial number
  RecipientInfoMap RecipientsWithPublicKey;
  std::string ReplyToMessageId;
};

// Every recipient verified (and every draft of an encrypted message): encrypted to the sender's
// and the recipients' keys, signed when asked; record type "regular_encrypted".
SendResult SendRegularEncryptedEmail(const store::EmailAccount& account, const SendEmailRequest& request);
// Held by the service; verified recipients also get an OpenPGP copy by mail.
SendResult SendKezEncryptedEmail(const store::EmailAccount& account, const SendKezEncryptedEmailRequest& request);
// Sealed with the message password; the password travels OpenPGP-encrypted as "message2.enc".
// Makes no signature, so the record says unsigned whatever the form asked.
SendResult SendKezSymmetricEncryptedEmail(const store::EmailAccount& account,
                                          const SendKezEncryptedEmailRequest& request);
// A reply whose every recipient has a key: body and files encrypted into one OpenPGP text.
SendResult SendKezEncryptedEmailReply(const store::EmailAccount& account,
                                      const SendKezEncryptedEmailReplyRequest& request);
// A reply to a password-protected message under the parent's password, recovered from the
// parent's password part with the user's private keys.
SendResult SendKezSymmetricEncryptedEmailReply(const store::EmailAccount& account,
                                               const SendKezEncryptedEmailReplyRequest& request);

}  // namespace kez::outgoing
