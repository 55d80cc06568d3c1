// The synchronous send.
#include "outgoing/sync_send.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "outgoing/delivery.h"
#include "outgoing/saved_email_user.h"
#include "outgoing/services.h"
#include "pgp/helper.h"
#include "store/email_folder.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::outgoing {

namespace {

// Sends one message while the caller waits: a prologue yields the settings, keys, recipients and
// message, then the message is encrypted or signed in place and goes to Drafts or out by SMTP. The
// preparing steps stop at the first failure and return it as a SendResult. Once the SMTP send has
// succeeded, a failed Sent copy no longer changes the result. The size limit is state shared
// between calls, atomic so that it can be changed while sends run.
std::atomic<double> max_attachment_mib{25};

bool TooLarge(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0) > MaxAttachmentMib(); }

SendResult SizeRefusal(const char* log_text, size_t bytes) {
  log::Error(log_text, static_cast<double>(bytes) / (1024.0 * 1024.0));
  return SendResult::Failure("max_upload_limit", "Max file size exceeded.");
}

// The outgoing:: qualifier reaches the four-argument function of the enclosing namespace; an
// unqualified call would find this two-argument helper, which hides it.
void RemoveReplacedDraft(const SendPrologue& p, const SendEmailRequest& request) {
  outgoing::RemoveReplacedDraft(p.account, p.user.KezId, request.DraftEmailIdentifier, 0);
}

}  // namespace

void SetMaxAttachmentMib(double mib) { max_attachment_mib = mib; }
double MaxAttachmentMib() { return max_attachment_mib; }

// The result is a JSON array of Base64 keys with the sender's own first, so the sender can open
// the mail too: two recipients give three entries. One missing recipient key fails the whole list,
// so no mail goes out that one of them could not read.
std::variant<std::string, SendResult> RecipientKeyList(const SendPrologue& p, const SendEmailRequest& request) {
  nlohmann::json list = nlohmann::json::array();
  if (!p.public_key) return SendResult::Failure("netpgp", "No active public key exist");
  list.push_back(Base64Encode(p.public_key->Content));
  for (const auto& address : p.recipients) {
    auto it = request.RecipientsWithPublicKey.find(address);
    if (it == request.RecipientsWithPublicKey.end() || it->second.PublicKey.empty())
      return SendResult::Failure("netpgp", "No public key exist for " + address);
    list.push_back(Base64Encode(it->second.PublicKey));
  }
  return list.dump();
}

SendResult EncryptOutgoingMessage(SendPrologue& p, const SendEmailRequest& request) {
  auto keys = RecipientKeyList(p, request);
  if (auto* failed = std::get_if<SendResult>(&keys)) return *failed;
  const std::string& key_list = std::get<std::string>(keys);
  const std::string inner = mime::EncryptMessage(p.message);
  std::string armored;
  if (request.IsSigned == 1) {
    auto enc = pgp::EncryptAndSignString(inner, key_list, p.private_key->Content, request.Passphrase);
    if (!enc) {
      log::Error("SignEncryption error", enc.error().message);
      return SendResult::Failure("netpgp", enc.error());
    }
    if (TooLarge(enc->Message.size())) return SizeRefusal("encrypedAndSignedMessage size exceeded.", enc->Message.size());
    armored = enc->Message;
  } else {
    // The clear text is measured before the work of encrypting it, and the result once more below,
    // because armor enlarges it: 20 MiB that do not compress come out near 27 MiB, over a limit of
    // 25.
    if (TooLarge(inner.size())) return SizeRefusal("encryptableMessage size exceeded.", inner.size());
    auto enc = pgp::EncryptString(inner, key_list);
    if (!enc) {
      log::Error("Encryption error", enc.error().message);
      return SendResult::Failure("netpgp", enc.error());
    }
    if (TooLarge(enc->Message.size())) return SizeRefusal("encryptedMessage.Message size exceeded.", enc->Message.size());
    armored = enc->Message;
  }
  // These fields are written only after the checks above have passed, so a refused message is not
  // marked as encrypted.
  p.message.EncryptedParts = armored;
  p.message.IsEncrypted = true;
  return SendResult::Success();
}

SendResult SendEmailBackup(const store::EmailAccount& account, const SendEmailRequest& request) {
  PrologueOptions options;
  options.attach_signature_images = false;
  auto outcome = RunSendPrologue(account, request, options);
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);

  if (request.IsEncrypted == 1) {
    if (auto r = EncryptOutgoingMessage(p, request); !r.ok()) return r;
  } else if (request.IsSigned == 1) {
    // Reached only for mail that is not encrypted; with encryption on, EncryptOutgoingMessage does
    // the signing as well.
    auto sig = mime::SignMessage(p.message.TextBody, p.private_key->Content, request.Passphrase);
    if (!sig) {
      log::Error("SignWithoutEncryption error", sig.error().message);
      return SendResult::Failure("netpgp", sig.error());
    }
    p.message.AddDetachedSignature(*sig);
  }

  // Placed after encryption and signing, so a draft is stored with the same protection the sent
  // mail would have.
  if (request.IsDraft) return SendDraft(p, p.message, request);

  auto sasl = OutgoingSasl(p.settings);
  Status sent = smtp::SendMail(OutgoingAddress(p.settings), p.settings.OutgoingSecurityType, sasl.get(),
                               account.EmailAccountEmail, p.recipients, p.message, p.settings.OutgoingUsername,
                               p.password, GetSmtpOptions());
  if (!sent) {
    log::Error("Sendmail error", sent.error().message);
    return SendResult::Failure("mail", sent.error());
  }
  log::Info("Sendmail success ");

  auto sent_folder = store::GetEmailSentFolder(account.Id);
  // Three things are tested in turn: the query succeeded, it found a folder, and the folder has a
  // real id. The lookup does not depend on the copy setting, because the reload further down needs
  // the folder too.
  const bool has_sent = sent_folder && *sent_folder && (*sent_folder)->Id > 0;
  if (store::CopyEmailToSentFolder(p.settings) && has_sent) {
    // The Sent copy is a sent message, read by its writer: "\Seen" only, never "\Draft".
    if (auto st = CopyEmailToImapFolder(account, p.message, (*sent_folder)->FullName, {"\\Seen"}); !st) {
      // Only logged: the mail has already gone out, and a failure result could lead the caller to
      // send it twice.
      log::Error("CopyEmailToImapFolder error ", st.error().message);
    }
  }
  for (const auto& address : p.recipients) (void)FirstOrCreateSavedEmailUser(0, p.user.KezId, address);
  if (has_sent) ReloadFolderAfterDelay(p.user.KezId, account.Id, (*sent_folder)->Id);
  // The old draft and the uploaded attachments go only now. A failed send has returned earlier and
  // leaves both for another try.
  RemoveReplacedDraft(p, request);
  CleanAttachmentsAfterSendingEmail(request.Attachments, p.user.KezId);
  return SendResult::Success();
}

SendResult SendDraft(const SendPrologue& p, mime::Message& message, const SendEmailRequest& request) {
  log::Info("SendDraft.exec");
  auto drafts = store::GetEmailDraftFolder(p.account.Id);
  if (!drafts || !*drafts || (*drafts)->Id < 1) return SendResult::Failure("", "Draft folder not found");
  message.IsDraft = true;
  // The new draft is stored before the one it replaces is removed, so a failed copy leaves the old
  // draft and its attachments in place.
  if (auto st = CopyEmailToImapFolder(p.account, message, (*drafts)->FullName, {"\\Draft"}); !st) {
    log::Error("Draft email error", st.error().message);
    return SendResult::Failure("", st.error());
  }
  log::Info("Draft email success ", request.DraftEmailIdentifier);
  RemoveReplacedDraft(p, request);
  CleanAttachmentsAfterSendingEmail(request.Attachments, p.user.KezId);
  ReloadFolderAfterDelay(p.user.KezId, p.account.Id, (*drafts)->Id);
  return SendResult::Success();
}

}  // namespace kez::outgoing
