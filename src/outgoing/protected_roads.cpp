// The OpenPGP, service-encrypted and password-protected roads and their replies.
#include "outgoing/protected_roads.h"

#include <variant>

#include "crypto/envelope.h"
#include "crypto/pgp_key.h"
#include "mime/message.h"
#include "outgoing/protected_parts.h"
#include "outgoing/protection.h"
#include "outgoing/send.h"
#include "outgoing/services.h"
#include "outgoing/signature_attachment.h"
#include "outgoing/sync_send.h"
#include "pgp/helper.h"
#include "service/api_json.h"
#include "service/json_codec.h"
#include "store/kez_email_data.h"
#include "store/oauth_access_token.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {
namespace {

// Text shown for each size failure on these roads, paired each time with the code
// "max_upload_limit".
constexpr const char* kTooLarge = "Max file size exceeded.";

// `length` is in bytes while the limit is read in MiB; it is fetched at each call and not kept.
bool TooLarge(size_t length) { return ExceedsUploadLimit(length, MaxAttachmentMib()); }
double Mib(size_t length) { return static_cast<double>(length) / (1024.0 * 1024.0); }

// The prologue's form of a protected send: always encrypted, never a draft.
SendEmailRequest PrologueRequest(const std::string& to, const std::string& cc, const std::string& bcc,
                                 const std::string& subject, const std::string& content,
                                 const std::string& attachments, const std::string& signature_attachments,
                                 int is_signed, const std::string& reply_to) {
  // The passphrase, the recipients' keys and the draft identifier are not copied, so the prologue
  // runs on the defaults of those fields; the roads read them from their own request later.
  SendEmailRequest r;
  r.To = to;
  r.Cc = cc;
  r.Bcc = bcc;
  r.Subject = subject;
  r.Content = content;
  r.Attachments = attachments;
  r.SignatureAttachments = signature_attachments;
  r.IsEncrypted = 1;
  r.IsSigned = is_signed;
  r.ReplyToMessageId = reply_to;
  return r;
}

// What the stored record keeps of the form: the body and passphrase never.
SendEmailRequest StoredRequest(const std::string& subject, int is_signed, const std::string& draft,
                               const std::string& reply_to, const std::string& message_type) {
  // Recipients and the attachment ids are left out as well. StoreAndQueue puts the ids back, but
  // only in the copy it hands to FinishStoredSend, after the record has been saved.
  SendEmailRequest r;
  r.Subject = subject;
  r.IsEncrypted = 1;
  r.IsSigned = is_signed;
  r.DraftEmailIdentifier = draft;
  r.ReplyToMessageId = reply_to;
  r.EncryptedEmailMessageType = message_type;
  return r;
}

// Id 0 means the user has chosen no key; an id whose key cannot be fetched gives the same failure.
// Two roads call this only as a precondition, while SendKezEncryptedEmailReply also signs with the
// key it returns.
Result<crypto::PgpKey> ActivePrivateKey(const store::KezUser& user) {
  if (user.ActivePrivateKeyId == 0) return Fail(ErrorKind::NotFound, "No active private key exist");
  auto key = crypto::GetPgpKeyById(user.ActivePrivateKeyId);
  if (!key) return Fail(ErrorKind::NotFound, "No active private key exist");
  return key;
}

// A reply's recipient check keeps empty parts (a trailing comma, an empty To before a Cc) as
// addresses, which fail; the prologue checks the others.
bool HasEmptyReplyAddress(const std::string& to, const std::string& cc, const std::string& bcc) {
  // Cc and Bcc add their comma only when they hold something, so leaving them blank is no error.
  // To "a," gives the parts "a" and "" and is refused; an empty To with Cc "b" joins to ",b",
  // whose first part is empty, and is refused too.
  std::string joined = to;
  if (!cc.empty()) joined += "," + cc;
  if (!bcc.empty()) joined += "," + bcc;
  for (const auto& part : Split(joined, ",")) {
    if (part.empty()) return true;
  }
  return false;
}

// OpenPGP encryption of the message's inner entity into EncryptedParts, signed with `signer`
// when given; the size limit on the inner text first when `check_inner`, always on the result.
SendResult EncryptCopy(const std::string& road, mime::Message& m, const std::string& key_list_json,
                       const crypto::PgpKey* signer, const std::string& passphrase, bool check_inner) {
  // Set on the message itself before the inner entity is built, and it stays set for the copy that
  // is stored. After a failure the message is flagged but has no new EncryptedParts, so callers
  // must return without storing it, as they do.
  m.IsEncrypted = true;
  std::string inner = mime::EncryptMessage(m);
  // Passing this check does not settle the later one: the sealed text has a size of its own, so it
  // is measured again after encryption. The early check spares the encryption of a text that is
  // already too long.
  if (check_inner && TooLarge(inner.size())) {
    log::Error(road, "encryptableMessage size exceeded.", Mib(inner.size()));
    return SendResult::Failure("max_upload_limit", kTooLarge);
  }
  // A null `signer` means encryption only, and `passphrase` is then not used. With a signer, its
  // Content is the private key and the passphrase opens it.
  auto sealed = signer ? pgp::EncryptAndSignString(inner, key_list_json, signer->Content, passphrase)
                       : pgp::EncryptString(inner, key_list_json);
  // Wiped before the result is looked at, so the plain text is overwritten whether the encryption
  // worked or failed.
  WipeString(inner);
  if (!sealed) {
    log::Error(road, signer ? "SignEncryption error" : "Encryption error", sealed.error().message);
    return SendResult::Failure("netpgp", sealed.error());
  }
  if (TooLarge(sealed->Message.size())) {
    log::Error(road, signer ? "encrypedAndSignedMessage size exceeded." : "encryptedMessage.Message size exceeded.",
               Mib(sealed->Message.size()));
    return SendResult::Failure("max_upload_limit", kTooLarge);
  }
  // Moved in only after the size check, so a refused result never reaches the message.
  m.EncryptedParts = std::move(sealed->Message);
  return SendResult::Success();
}

// Seals the inner entity of a password-protected message and applies the limit to the whole
// rendered message.
SendResult SealCopy(const std::string& road, mime::Message& m, const std::string& password, bool is_signed) {
  // The caller must have set the password part, IsSymmetricEncrypted and IsEncrypted on `m` before
  // this, because the message is rendered from them here. `is_signed` only chooses the wording of
  // the log lines; no signature is made.
  std::string inner = mime::EncryptMessage(m);
  auto sealed = crypto::EncryptStringToArmor(inner, password);
  WipeString(inner);
  if (!sealed) {
    log::Error(road, is_signed ? "SignEncryption error" : "Encryption error", sealed.error().message);
    return SendResult::Failure("netpgp", sealed.error());
  }
  // Has to come before the size check: SymmetricEncryptedBytes() takes no argument and renders the
  // sealed text from the message itself.
  m.EncryptedParts = std::move(*sealed);
  const size_t rendered = m.SymmetricEncryptedBytes().size();
  if (TooLarge(rendered)) {
    log::Error(road, is_signed ? "encrypedAndSignedMessage size exceeded." : "encryptedMessage.Message size exceeded.",
               Mib(rendered));
    return SendResult::Failure("max_upload_limit", kTooLarge);
  }
  return SendResult::Success();
}

// Replaces the three lists, and the order may change, since verified addresses go first: To
// "a,b,c" with only b verified becomes b, a, c.
void SetCopyRecipients(mime::Message& m, const SortedRecipients& sorted) {
  m.To = sorted.CopyRecipients(kTo);
  m.Cc = sorted.CopyRecipients(kCc);
  m.Bcc = sorted.CopyRecipients(kBcc);
}

// Stores the record, queues its first job and tidies up; then tells the clients.
SendResult StoreAndQueue(const std::string& road, const SendPrologue& p, const SendEmailRequest& stored_request,
                         const std::string& attachments, const std::string& type, const mime::Message& m,
                         const std::optional<std::string>& service_request, bool is_draft) {
  // Saving comes first because the finishing step works on the saved record. `service_request` is
  // empty on the road that sends no request to the service.
  auto stored = SaveEmailAsLocalDraft(p.account, stored_request, type, m, service_request);
  if (!stored) {
    log::Error(road, "SaveEmailAsLocalDraft error", stored.error().message);
    return SendResult::Failure("mail", stored.error());
  }
  // Finishing needs the attachment ids, which StoredRequest leaves out of the saved form, so they
  // are added to a separate copy. On the regular road the request already holds the same ids.
  SendEmailRequest finish = stored_request;
  finish.Attachments = attachments;
  // True for the two types that carry a service request and false for kTypeRegularEncrypted. A new
  // service type must be added here, or it is finished like a regular message.
  const bool upload_first = type == kTypeKezApiEncrypted || type == kTypeKezApiEncryptedReply;
  SendResult done = FinishStoredSend(p, finish, *stored, upload_first);
  if (!done.ok()) return done;
  // Published only once both saving and finishing have succeeded, so clients are not told of a
  // message whose finishing step failed.
  PublishEvent("EMAIL_ENCRYPTED", nlohmann::json{{"identifier", stored->Identifier}, {"is_draft", is_draft}});
  log::Info(road, "Completed");
  return SendResult::Success();
}

// Serves both the new-message and the reply request. The roads call it after all encryption and
// before storing, so a request that cannot be encoded leaves no record.
template <class T>
Result<std::string> EncodeServiceRequest(const T& request) {
  auto text = service::json::Encode(request);
  if (!text) return Fail(text.error());
  return text;
}

// The owned parent of a reply and its content record.
struct ReplyParent {
  store::KezEmail email;
  // Empty when the parent has no content record. SendKezEncryptedEmailReply does not need it,
  // while SendKezSymmetricEncryptedEmailReply refuses to go on without it.
  std::optional<store::KezEmailData> data;
};
// Ownership is judged against the current user, not against the account passed to the road.
// Callers must test for the SendResult alternative before taking the parent out. Both replies call
// this before the prologue, so an unknown parent stops them early.
std::variant<ReplyParent, SendResult> FindParent(const std::string& kez_message_id) {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return SendResult::Failure("db", "Current user not found.");
  auto parent = GetOwnedParentKezEmail(*user, kez_message_id);
  if (!parent) return SendResult::Failure("db", "Parent kez message not found.");
  ReplyParent out{*parent, std::nullopt};
  // Looked up by the parent's own account and message id, which need not be those of the sending
  // account. A failed lookup is no error here; the caller decides whether it matters.
  if (auto data = store::GetKezEmailDataByMessageId(parent->EmailAccountId, parent->MessageId)) out.data = *data;
  return out;
}

}  // namespace

// Encrypts one OpenPGP message to the sender and the recipients and stores it without a service
// request. The prologue supplies the message, user and addresses; the key list and signer are then
// chosen, EncryptCopy fills in the sealed text, and StoreAndQueue saves it. Failures before that
// last step store nothing here.
SendResult SendRegularEncryptedEmail(const store::EmailAccount& account, const SendEmailRequest& request) {
  const std::string road = "SendRegularEncryptedEmail";
  log::Info(road, "Started");
  auto outcome = RunSendPrologue(account, request);
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  // `p` refers into `outcome`, so `outcome` must live, unchanged, until the road ends. The other
  // roads hold their prologue in the same way.
  SendPrologue& p = std::get<SendPrologue>(outcome);
  // Both keys are needed on this road, also for an unsigned message.
  if (!ActivePrivateKey(p.user)) return SendResult::Failure("netpgp", "No active private key exist");

  // The sender's key is always in the list, so the sender can open the stored copy; for a draft it
  // is the only one.
  std::vector<std::string> keys = {p.public_key->Content};
  // A draft is encrypted to the sender alone: its recipients get nothing from it.
  if (!request.IsDraft) {
    for (const auto& address : p.recipients) {
      // An address without an entry adds an empty key instead of being skipped. The encryption
      // then fails, rather than sending a message that this recipient could not open.
      auto it = request.RecipientsWithPublicKey.find(address);
      keys.push_back(it == request.RecipientsWithPublicKey.end() ? "" : it->second.PublicKey);
    }
  }
  std::optional<crypto::PgpKey> signer;
  if (request.IsSigned == 1) {
    // The first active private e-mail key is taken. The signer comes from this list and not from
    // ActivePrivateKey above, so passing that test does not guarantee a signer.
    for (const auto& k : crypto::GetAllPGPKeysByKezUserId(p.user.KezId, "private", "email")) {
      if (k.IsActive == 1) {
        signer = k;
        break;
      }
    }
    if (!signer) return SendResult::Failure("", "No private key exist");
  }
  // An unsigned message is also measured before encryption; a signed one is measured only
  // afterwards.
  SendResult enc = EncryptCopy(road, p.message, pgp::KeyListJson(keys), signer ? &*signer : nullptr,
                               request.Passphrase, request.IsSigned != 1);
  if (!enc.ok()) return enc;
  log::Info(road, "msg.MessageId", p.message.MessageId);
  return StoreAndQueue(road, p, request, request.Attachments, kTypeRegularEncrypted, p.message, std::nullopt,
                       request.IsDraft);
}

// Builds two forms of one message: a service request with the body as text and the files in
// URL-safe base64, and an OpenPGP copy for the sender and each recipient with a key. Both go into
// a single stored record, and the request is uploaded from there. Encryption, size and encoding
// failures all return before anything is stored.
SendResult SendKezEncryptedEmail(const store::EmailAccount& account, const SendKezEncryptedEmailRequest& request) {
  const std::string road = "SendKezEncryptedEmail";
  log::Info(road, request.MessageType, "started");
  auto outcome = RunSendPrologue(account, PrologueRequest(request.To, request.Cc, request.Bcc, request.Subject,
                                                          request.Content, request.Attachments,
                                                          request.SignatureAttachments, request.IsSigned,
                                                          request.ReplyToMessageId));
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);

  // With Keyed, verification does not decide who gets a key entry. If a is verified with a key, b
  // is unverified with a key and c has no entry, the keys are those of the sender, a and b, while
  // the service lists a as verified and b and c as unverified.
  const SortedRecipients sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey,
                                                 p.public_key->Content, KeyPolicy::Keyed);
  service::request::EncryptedEmail service_request;
  // Only this type carries a passphrase and a hint; for others both fields keep their defaults.
  // The passphrase goes in as a digest encrypted to the user's local key pair, so the stored
  // request never holds its text.
  if (request.MessageType == "encrypted_plus") {
    auto stored = StoredPassphraseField(p.user.KezId, request.MessagePassphrase);
    if (!stored) return SendResult::Failure("netpgp", stored.error());
    service_request.Passphrase = std::move(*stored);
    service_request.PassphraseHint = Base64Encode(request.PasswordHint);
  }
  // The encoder given here cannot fail, so a failure can only mean an unreadable file; that is why
  // one fixed message is enough.
  auto files = BuildServiceFiles(road, request.Content, UploadedFiles(request.Attachments, p.user.KezId),
                                 SignatureImageFiles(request.SignatureAttachments, p.user.KezId),
                                 [](std::string_view bytes) -> Result<std::string> {
                                   return UrlSafeBase64Encode(bytes);
                                 });
  if (!files) return SendResult::Failure("attachment", "Attachment read error.");
  service_request.From = account.EmailAccountEmail;
  service_request.Recipients = sorted.ServiceRecipients();
  service_request.Message.Subject = request.Subject;
  service_request.Message.Body = std::move(files->Body);
  service_request.Message.Attachments = std::move(files->Entries);
  service_request.ExpirationTime = request.ExpirationTime;
  service_request.MessageType = request.MessageType;

  mime::Message& m = p.message;
  log::Info(road, "msg.MessageId", m.MessageId);
  log::Info(road, "emailData.ReplyToMessageId", request.ReplyToMessageId);
  if (sorted.HasVerifiedRecipient()) log::Info(road, "hasVerifiedRecipient", true);
  SetCopyRecipients(m, sorted);
  // p.private_key is dereferenced only when IsSigned is 1, so the prologue must have filled it by
  // then for a signed message. The inner size is not checked first on this road; the limit applies
  // to the encrypted result.
  SendResult enc = EncryptCopy(road, m, sorted.KeyListJson(), request.IsSigned == 1 ? &*p.private_key : nullptr,
                               request.Passphrase, false);
  if (!enc.ok()) return enc;

  auto text = EncodeServiceRequest(service_request);
  if (!text) return SendResult::Failure("mail", text.error());
  const SendEmailRequest stored = StoredRequest(request.Subject, request.IsSigned, request.DraftEmailIdentifier,
                                                request.ReplyToMessageId, request.MessageType);
  return StoreAndQueue(road, p, stored, request.Attachments, kTypeKezApiEncrypted, m, *text, false);
}

// Seals everything under the message password and sends that password along as an OpenPGP part.
// Each file, the body and the whole local copy are sealed separately: the first two go into the
// service request, the last into the stored message. Recipients with a key can open the password
// part; others must know the password already, helped by the hint.
SendResult SendKezSymmetricEncryptedEmail(const store::EmailAccount& account,
                                          const SendKezEncryptedEmailRequest& request) {
  const std::string road = "SendKezSymmetricEncryptedEmail";
  log::Info(road, request.MessageType, "started");
  // Tested before the prologue, so an empty password is refused before any other work is done.
  if (request.MessagePassphrase.empty()) return SendResult::Failure("netpgp", kEmptyMessagePassword);
  auto outcome = RunSendPrologue(account, PrologueRequest(request.To, request.Cc, request.Bcc, request.Subject,
                                                          request.Content, request.Attachments,
                                                          request.SignatureAttachments, request.IsSigned,
                                                          request.ReplyToMessageId));
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);
  const std::string& password = request.MessagePassphrase;

  const SortedRecipients sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey,
                                                 p.public_key->Content, KeyPolicy::Keyed);
  // The encoder seals each file under the password and can fail here, so the error kind matters:
  // Io means a file could not be read, anything else is reported as an encryption failure.
  auto files = BuildServiceFiles(road, request.Content, UploadedFiles(request.Attachments, p.user.KezId),
                                 SignatureImageFiles(request.SignatureAttachments, p.user.KezId),
                                 [&password](std::string_view bytes) {
                                   return crypto::EncryptStringToArmor(bytes, password);
                                 });
  if (!files) {
    if (files.error().kind == ErrorKind::Io) return SendResult::Failure("attachment", "Attachment read error.");
    return SendResult::Failure("netpgp", files.error());
  }
  // Takes files->Body and not request.Content, because BuildServiceFiles has turned the download
  // links into "cid:" links. Sealing the original text would leave links that do not match the
  // attached files.
  auto body = crypto::EncryptStringToArmor(files->Body, password);
  if (!body) {
    log::Error(road, "SymmetricEncrypt failed for email body");
    return SendResult::Failure("netpgp", body.error());
  }
  auto part = MakePasswordPart(password, sorted.KeyListJson());
  if (!part) {
    log::Error(road, "Password attachment content encryption failed");
    return SendResult::Failure("netpgp", part.error());
  }

  mime::Message& m = p.message;
  // The password part and both flags must be in place before SealCopy, which renders the message
  // from them. This road uses the symmetric form, so IsEncrypted is cleared.
  m.PasswordAttachment = part->MessageAttachment();
  m.IsSymmetricEncrypted = true;
  m.IsEncrypted = false;
  SendResult sealed = SealCopy(road, m, password, request.IsSigned == 1);
  if (!sealed.ok()) return sealed;
  log::Info(road, "msg.MessageId", m.MessageId);
  log::Info(road, "emailData.ReplyToMessageId", request.ReplyToMessageId);
  if (sorted.HasVerifiedRecipient()) log::Info(road, "hasVerifiedRecipient", true);
  SetCopyRecipients(m, sorted);

  service::request::EncryptedEmail service_request;
  service_request.From = account.EmailAccountEmail;
  service_request.Recipients = sorted.ServiceRecipients();
  service_request.Message.Subject = request.Subject;
  service_request.Message.Body = std::move(*body);
  // The password part is added after the files and before the list is moved away: two uploads and
  // one signature image give four entries, with "message2.enc" last.
  files->Entries.push_back(part->ServiceEntry());
  service_request.Message.Attachments = std::move(files->Entries);
  service_request.PassphraseHint = Base64Encode(request.PasswordHint);
  service_request.ExpirationTime = request.ExpirationTime;
  // Fixed on this road; request.MessageType is only logged at the start. The stored record gets
  // the same value.
  service_request.MessageType = "symmetric";
  log::Info(road, "request_data.Message.Attachments.length", service_request.Message.Attachments->size());
  log::Info(road, "request_data.MessageType", "symmetric");

  auto text = EncodeServiceRequest(service_request);
  if (!text) return SendResult::Failure("mail", text.error());
  // No signature is made on this road: the record must not claim one.
  const SendEmailRequest stored =
      StoredRequest(request.Subject, 0, request.DraftEmailIdentifier, request.ReplyToMessageId, "symmetric");
  return StoreAndQueue(road, p, stored, request.Attachments, kTypeKezApiEncrypted, m, *text, false);
}

// Encrypts the reply once and uses the same OpenPGP text for the local copy and for the service.
// The parent is looked up only to prove that it exists and belongs to the user; its content is not
// needed.
SendResult SendKezEncryptedEmailReply(const store::EmailAccount& account,
                                      const SendKezEncryptedEmailReplyRequest& request) {
  const std::string road = "SendKezEncryptedEmailReply";
  log::Info(road, "started");
  auto parent = FindParent(request.KezMessageId);
  if (auto* failed = std::get_if<SendResult>(&parent)) return *failed;
  if (HasEmptyReplyAddress(request.To, request.Cc, request.Bcc))
    return SendResult::Failure("netpgp", "Invalid Recipient Address");
  auto outcome = RunSendPrologue(account, PrologueRequest(request.To, request.Cc, request.Bcc, request.Subject,
                                                          request.Content, request.Attachments,
                                                          request.SignatureAttachments, request.IsSigned,
                                                          request.ReplyToMessageId));
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);
  // Required for an unsigned reply too, though it signs only when IsSigned is 1.
  auto private_key = ActivePrivateKey(p.user);
  if (!private_key) return SendResult::Failure("netpgp", "No active private key exist");

  // With EveryAddress, a recipient without a key adds an empty entry and EncryptCopy fails, so a
  // reply goes out encrypted to all of its recipients or not at all.
  const SortedRecipients sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey,
                                                 p.public_key->Content, KeyPolicy::EveryAddress);
  mime::Message& m = p.message;
  log::Info(road, "emailData.ReplyToMessageId", request.ReplyToMessageId);
  log::Info(road, "emailData.IsSigned* = ", request.IsSigned);
  log::Info(road, "hasVerifiedRecipient", sorted.HasVerifiedRecipient());
  log::Info(road, "len(recipientPgpKeyIds)", sorted.Keys.size());
  SendResult enc = EncryptCopy(road, m, sorted.KeyListJson(), request.IsSigned == 1 ? &*private_key : nullptr,
                               request.Passphrase, true);
  if (!enc.ok()) return enc;
  SetCopyRecipients(m, sorted);

  service::request::EncryptedEmailReply reply;
  reply.From = account.EmailAccountEmail;
  reply.Recipients = sorted.ServiceRecipients();
  reply.Message.Subject = request.Subject;
  // Copied and not moved, because StoreAndQueue still has to save `m` with its sealed text.
  reply.Message.EncryptedBody = m.EncryptedParts;
  // The service finds the parent by KezMessageId, while ReplyToMessageId goes into the prologue
  // and the stored record. The two must not be swapped.
  reply.Relationships.ReplyTo.Data = {"encrypted-emails", request.KezMessageId};
  auto text = EncodeServiceRequest(reply);
  if (!text) return SendResult::Failure("mail", text.error());
  const SendEmailRequest stored = StoredRequest(request.Subject, request.IsSigned, request.DraftEmailIdentifier,
                                                request.ReplyToMessageId, "");
  return StoreAndQueue(road, p, stored, request.Attachments, kTypeKezApiEncryptedReply, m, *text, false);
}

// Replies under the parent's password instead of a new one. It recovers that password with the
// user's private key, seals the inner entity under it once for the local copy and once for the
// service, and adds the password again as an OpenPGP part. request.Passphrase serves to recover
// the password and is not the message password itself.
SendResult SendKezSymmetricEncryptedEmailReply(const store::EmailAccount& account,
                                               const SendKezEncryptedEmailReplyRequest& request) {
  const std::string road = "SendKezSymmetricEncryptedEmailReply";
  log::Info(road, "started");
  auto found = FindParent(request.KezMessageId);
  if (auto* failed = std::get_if<SendResult>(&found)) return *failed;
  ReplyParent& parent = std::get<ReplyParent>(found);
  if (!parent.data) return SendResult::Failure("db", "Parent kez message data not found.");
  if (HasEmptyReplyAddress(request.To, request.Cc, request.Bcc))
    return SendResult::Failure("netpgp", "Invalid Recipient Address");
  // The 0 stands in the place of IsSigned, so the prologue treats the reply as unsigned whatever
  // the request says.
  auto outcome = RunSendPrologue(account, PrologueRequest(request.To, request.Cc, request.Bcc, request.Subject,
                                                          request.Content, request.Attachments,
                                                          request.SignatureAttachments, 0, request.ReplyToMessageId));
  if (auto* failed = std::get_if<SendResult>(&outcome)) return *failed;
  SendPrologue& p = std::get<SendPrologue>(outcome);
  if (!ActivePrivateKey(p.user)) return SendResult::Failure("netpgp", "No active private key exist");

  // The keys here decide who can open the password part: the sender and the verified recipients.
  // An unverified recipient is left out even when a key is known, but still appears in the
  // service's lists.
  const SortedRecipients sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey,
                                                 p.public_key->Content, KeyPolicy::VerifiedOnly);
  // SecretText overwrites the password when it goes out of scope, so each return below wipes it
  // without further code.
  auto password = RecoverParentPassword(*parent.data, p.user.KezId, request.Passphrase);
  if (!password) return SendResult::Failure("netpgp", password.error());
  if (password->view().empty()) return SendResult::Failure("netpgp", kEmptyMessagePassword);

  auto part = MakePasswordPart(password->view(), sorted.KeyListJson());
  if (!part) {
    log::Error(road, "Password attachment content encryption failed [" + sorted.KeyListJson() + "]",
               part.error().message);
    return SendResult::Failure("netpgp", part.error());
  }
  mime::Message& m = p.message;
  m.PasswordAttachment = part->MessageAttachment();
  m.IsSymmetricEncrypted = true;
  m.IsEncrypted = false;
  log::Info(road, "emailData.ReplyToMessageId", request.ReplyToMessageId);
  // This rendering becomes the service's encrypted body; SealCopy renders the same message again
  // for the local copy. It has to follow the password part and flags above, so that both start
  // from the same message state.
  std::string inner = mime::EncryptMessage(m);
  if (TooLarge(inner.size())) {
    log::Error(road, "encryptableMessage size exceeded.", Mib(inner.size()));
    WipeString(inner);
    return SendResult::Failure("max_upload_limit", kTooLarge);
  }
  log::Info(road, "emailData.IsSigned* = ", request.IsSigned);
  log::Info(road, "hasVerifiedRecipient", sorted.HasVerifiedRecipient());
  log::Info(road, "len(recipientPgpKeyIds)", sorted.Keys.size());
  SendResult sealed = SealCopy(road, m, password->view(), request.IsSigned == 1);
  if (!sealed.ok()) {
    // `inner` is a plain std::string that does not wipe itself, so each way out from here on must
    // do it by hand.
    WipeString(inner);
    return sealed;
  }
  auto body = crypto::EncryptStringToArmor(inner, password->view());
  WipeString(inner);
  if (!body) {
    log::Error(road, "SymmetricEncrypt failed for email body");
    return SendResult::Failure("netpgp", body.error());
  }
  SetCopyRecipients(m, sorted);

  service::request::EncryptedEmailReply reply;
  reply.From = account.EmailAccountEmail;
  reply.Recipients = sorted.ServiceRecipients();
  reply.Message.Subject = request.Subject;
  reply.Message.EncryptedBody = std::move(*body);
  // The password part is the only entry in this list; the files are not listed one by one as they
  // are for a new message.
  reply.Message.EncryptedAttachments = std::vector<service::request::EncryptedEmailAttachment>{part->ServiceEntry()};
  reply.Relationships.ReplyTo.Data = {"encrypted-emails", request.KezMessageId};
  auto text = EncodeServiceRequest(reply);
  if (!text) return SendResult::Failure("mail", text.error());
  // No signature is made on this road: the record must not claim one.
  const SendEmailRequest stored =
      StoredRequest(request.Subject, 0, request.DraftEmailIdentifier, request.ReplyToMessageId, "");
  return StoreAndQueue(road, p, stored, request.Attachments, kTypeKezApiEncryptedReply, m, *text, false);
}

}  // namespace kez::outgoing
