// The send handler: picks the road of a composed message, checks what that road needs, hands
// the filled request to the outgoing roads and answers once the message is in the outbox.
// Delivery, filing and their push events belong to the outbox jobs.
#include "api/send_handler.h"

#include "api/handler_support.h"
#include "crypto/pgp_key.h"
#include "http/filters.h"
#include "http/routes.h"
#include "mime/html_layout.h"
#include "mime/mail_helpers.h"
#include "outgoing/delivery.h"
#include "outgoing/outbox.h"
#include "outgoing/protected_roads.h"
#include "outgoing/protection.h"
#include "outgoing/send.h"
#include "outgoing/service_upload.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/log.h"

namespace kez::api {
namespace {

constexpr std::chrono::seconds kFetchAfterSend{15};
// The JSON text "success".
constexpr const char* kSuccess = "\"success\"";

// The form fields every road reads.
struct ComposeForm {
  int is_signed = 0;
  int is_draft = 0;
  std::string to, cc, bcc, subject, content, passphrase, attachments, signature_attachments, draft_email_id;
};

int IntField(const http::Request& req, std::string_view name) {
  return static_cast<int>(WholeNumber(req.Input(name)));
}

ComposeForm ReadComposeForm(const http::Request& req) {
  ComposeForm f;
  f.is_signed = IntField(req, "is_signed");
  f.is_draft = IntField(req, "is_draft");
  f.to = req.Input("to");
  f.cc = req.Input("cc");
  f.bcc = req.Input("bcc");
  f.subject = req.Input("subject");
  f.content = mime::CleanUpComposedContent(req.Input("content"));
  f.passphrase = req.Input("passphrase");
  f.attachments = req.Input("attachments");
  f.signature_attachments = req.Input("signature_attachments");
  f.draft_email_id = req.Input("draft_email_id");
  return f;
}

bool NoRecipients(const ComposeForm& f) { return f.to.empty() && f.cc.empty() && f.bcc.empty(); }

void AnswerValidation(http::Response& resp, const std::string& description) {
  AnswerError(resp, 401, "validation_error", description);
}

// A form replaces only a draft of its user (in whichever of the user's accounts): one naming
// anything else is refused before anything is sent or removed.
bool DraftToReplaceCheck(const http::Request& req, http::Response& resp, const store::KezUser& user) {
  Status checked = outgoing::CheckReplacedDraft(user.KezId, req.Input("draft_email_id"));
  if (checked) return true;
  if (checked.error().kind == ErrorKind::Invalid) {
    AnswerError(resp, 400, "validation_error", checked.error().message);
  } else {
    AnswerError(resp, 500, "db", checked.error().message);
  }
  return false;
}

// The stored message of that identifier, only when it is one of the user's.
std::optional<store::KezEmail> OwnedEmail(const std::string& identifier, const store::KezUser& user) {
  auto email = store::GetKezEmailByIdentifier(identifier);
  if (!email || email->KezUserId != user.KezId || !outgoing::BelongsToUser(*email, user)) return std::nullopt;
  return std::move(*email);
}

// The Message-ID a reply answers, from "message_parent_id"; empty without one. An identifier that
// names none of the user's messages answers 401 and gives nothing.
std::optional<std::string> ReplyParentMessageId(const http::Request& req, http::Response& resp,
                                                const store::KezUser& user) {
  const std::string parent_id = req.Input("message_parent_id");
  if (parent_id.empty()) return std::string();
  auto parent = OwnedEmail(parent_id, user);
  if (!parent) {
    AnswerValidation(resp, "Invalid reply to message.");
    return std::nullopt;
  }
  // The row's key may set a second message under one Message-ID apart; a reply names what the
  // parent's headers carry.
  return mime::MessageIdOfContentKey(parent->MessageId);
}

// The user's active private key row; without one answers 401 "no_privateKey".
bool ActiveKeyCheck(http::Response& resp, int64_t kez_id) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(std::to_string(kez_id))},
              {"KeyType", db::V("private")},
              {"IsActive", db::V("1")}};
  q.offset = 0;
  q.limit = 1;
  auto rows = crypto::GetAllPgpKey(q);
  if (rows && !rows->empty()) return true;
  AnswerNoActivePrivateKey(resp);
  return false;
}

// The private-key passphrase a signed message needs: the active-key check, then the signing
// form. Unsigned: "" (a passphrase sent along is neither used nor remembered).
std::optional<std::string> SigningKeyPassphrase(http::Request& req, http::Response& resp, const ComposeForm& f,
                                                int64_t kez_id, const SendRouteDeps& deps, bool key_checked) {
  if (f.is_signed != 1) return std::string();
  if (!key_checked && !ActiveKeyCheck(resp, kez_id)) return std::nullopt;
  return SigningPassphrase(req, resp, deps.run);
}

// The answer of a send road; a successful plain or OpenPGP send also asks for a mail fetch later.
void AnswerSendResult(http::Response& resp, const outgoing::SendResult& result, const SendRouteDeps& deps,
                      const store::EmailAccount& account, bool fetch_later) {
  if (!result.ok()) return AnswerSendError(resp, result.kind, result.error->message);
  AnswerJsonText(resp, 201, kSuccess);
  if (fetch_later && deps.fetch_mail_later) deps.fetch_mail_later(account.Id, kFetchAfterSend);
}

// The fields every road's request takes from the form as they are (the cleaned-up content).
template <class Request>
Request FromForm(const ComposeForm& f) {
  Request r;
  r.To = f.to;
  r.Cc = f.cc;
  r.Bcc = f.bcc;
  r.Subject = f.subject;
  r.Content = f.content;
  r.IsSigned = f.is_signed;
  r.Attachments = f.attachments;
  r.SignatureAttachments = f.signature_attachments;
  r.DraftEmailIdentifier = f.draft_email_id;
  return r;
}

outgoing::SendEmailRequest PlainRequest(const ComposeForm& f) {
  auto r = FromForm<outgoing::SendEmailRequest>(f);
  r.IsDraft = f.is_draft == 1;
  return r;
}

// Every recipient has a directory key, or the message is a draft: OpenPGP/MIME to their keys.
void SendRegularEncryptedEmail(http::Request& req, http::Response& resp, const SendRouteDeps& deps,
                               const store::KezUser& user, const store::EmailAccount& account,
                               const outgoing::RecipientInfoMap& keys, const std::string& reply_to) {
  log::Info("SendRegularEncryptedEmail.Exec");
  const ComposeForm f = ReadComposeForm(req);
  outgoing::SendEmailRequest r = PlainRequest(f);
  r.IsEncrypted = 1;
  r.RecipientsWithPublicKey = keys;
  r.ReplyToMessageId = reply_to;
  auto passphrase = SigningKeyPassphrase(req, resp, f, user.KezId, deps, false);
  if (!passphrase) return;
  r.Passphrase = std::move(*passphrase);
  AnswerSendResult(resp, outgoing::SendRegularEncryptedEmail(account, r), deps, account, true);
}

// A new message held by the service, or sealed with a message password.
void SendKezEncryptedEmail(http::Request& req, http::Response& resp, const SendRouteDeps& deps,
                           const store::KezUser& user, const store::EmailAccount& account,
                           const outgoing::RecipientInfoMap& keys, const std::string& reply_to) {
  log::Info("SendKEZEncryptedEmail.Exec");
  const ComposeForm f = ReadComposeForm(req);
  auto r = FromForm<outgoing::SendKezEncryptedEmailRequest>(f);
  r.MessagePassphrase = req.Input("message_passphrase");
  r.ConfirmMessagePassphrase = req.Input("confirm_message_passphrase");
  r.PasswordHint = req.Input("password_hint");
  r.ExpirationTime = req.Input("expiration_time");
  r.RecipientsWithPublicKey = keys;
  r.MessageType = req.Input("message_type");
  r.ReplyToMessageId = reply_to;

  if (NoRecipients(f)) return AnswerValidation(resp, "Recipient list is empty.");
  // A password-sealed message without a password would be sealed with nothing; it is refused as
  // a guarded one is.
  if ((r.MessageType == "encrypted_plus" || r.MessageType == "symmetric") && r.MessagePassphrase.empty()) {
    return AnswerValidation(resp, "Secure message passphrase is required.");
  }
  if (r.MessagePassphrase != r.ConfirmMessagePassphrase) return AnswerValidation(resp, "passphrase did not match.");
  if (!ActiveKeyCheck(resp, user.KezId)) return;
  auto passphrase = SigningKeyPassphrase(req, resp, f, user.KezId, deps, true);
  if (!passphrase) return;
  r.Passphrase = std::move(*passphrase);

  outgoing::SendResult result;
  if (r.MessageType == "passwordless" || r.MessageType == "encrypted_plus") {
    result = outgoing::SendKezEncryptedEmail(account, r);
  } else if (r.MessageType == "symmetric") {
    result = outgoing::SendKezSymmetricEncryptedEmail(account, r);
  } else {
    return AnswerValidation(resp, "Invalid message type");
  }
  AnswerSendResult(resp, result, deps, account, false);
}

// A reply to a message that came through the service; password-sealed when its parent was.
void SendKezEncryptedEmailReply(http::Request& req, http::Response& resp, const SendRouteDeps& deps,
                                const store::KezUser& user, const store::EmailAccount& account,
                                const outgoing::RecipientInfoMap& keys, const std::string& reply_to,
                                bool password_protected_parent) {
  log::Info("SendKEZEncryptedEmailReply.Exec");
  const ComposeForm f = ReadComposeForm(req);
  auto r = FromForm<outgoing::SendKezEncryptedEmailReplyRequest>(f);
  r.KezMessageId = req.Input("kez_message_id");
  r.RecipientsWithPublicKey = keys;
  r.ReplyToMessageId = reply_to;

  if (auto invalid = http::IsValid({{"To", r.To, {{http::FieldRule::Required}}}})) {
    return AnswerJsonText(resp, 401, invalid->ToJson());
  }
  if (!ActiveKeyCheck(resp, user.KezId)) return;
  // The password-protected reply opens its parent's password part with the user's private key,
  // so it needs the passphrase whether or not it is signed.
  auto passphrase = password_protected_parent ? SigningPassphrase(req, resp, deps.run)
                                              : SigningKeyPassphrase(req, resp, f, user.KezId, deps, true);
  if (!passphrase) return;
  r.Passphrase = std::move(*passphrase);
  AnswerSendResult(resp,
                   password_protected_parent ? outgoing::SendKezSymmetricEncryptedEmailReply(account, r)
                                             : outgoing::SendKezEncryptedEmailReply(account, r),
                   deps, account, false);
}

// A message marked encrypted: a stopped service upload is resumed; otherwise the recipients'
// keys choose the road (a draft always takes the OpenPGP one).
void DoSendEncryptedEmail(http::Request& req, http::Response& resp, const SendRouteDeps& deps) {
  auto chosen = GetEmailAccount(req, resp);
  if (!chosen) return;
  auto user = CurrentUser();
  if (!user) return AnswerStatus(resp, 403);

  if (!DraftToReplaceCheck(req, resp, *user)) return;
  const std::string kez_message_id = req.Input("kez_message_id");
  const std::string draft_email_id = req.Input("draft_email_id");
  const int is_draft = IntField(req, "is_draft");
  const outgoing::RecipientLists lists = {{"to", req.Input("to")}, {"cc", req.Input("cc")}, {"bcc", req.Input("bcc")}};

  std::optional<store::KezEmail> service_parent;
  if (!kez_message_id.empty()) {
    if (auto parent = outgoing::GetOwnedParentKezEmail(*user, kez_message_id)) service_parent = std::move(*parent);
  }
  if (auto stopped = outgoing::FindStoppedServiceUpload(draft_email_id, *user)) {
    if (Status resumed = outgoing::ResumeStoppedServiceUpload(stopped->email, stopped->meta); !resumed) {
      return AnswerError(resp, 401, "db", resumed.error().message);
    }
    return AnswerJsonText(resp, 201, kSuccess);
  }
  auto reply_to = ReplyParentMessageId(req, resp, *user);
  if (!reply_to) return;

  auto choice = outgoing::GetEncryptionTypeFromRecipients(*user, service_parent ? &*service_parent : nullptr, lists);
  if (is_draft == 1) {
    choice.Type = outgoing::kRegularEncryption;
  } else if (lists.at("to").empty() && lists.at("cc").empty() && lists.at("bcc").empty()) {
    // Nobody listed is no reason for the OpenPGP road; the service road refuses the empty list.
    choice.Type = outgoing::kEncryptedEmails;
  }

  if (choice.Type == outgoing::kRegularEncryption) {
    SendRegularEncryptedEmail(req, resp, deps, *user, chosen->account, choice.Recipients, *reply_to);
  } else if (choice.Type == outgoing::kEncryptedReplies || choice.Type == outgoing::kSymmetricEncryptedReplies) {
    SendKezEncryptedEmailReply(req, resp, deps, *user, chosen->account, choice.Recipients, *reply_to,
                               choice.Type == outgoing::kSymmetricEncryptedReplies);
  } else {
    SendKezEncryptedEmail(req, resp, deps, *user, chosen->account, choice.Recipients, *reply_to);
  }
}

void Send(http::Request& req, http::Response& resp, const SendRouteDeps& deps) {
  const int is_encrypted = IntField(req, "is_encrypted");
  if (is_encrypted == 1) return DoSendEncryptedEmail(req, resp, deps);

  auto chosen = GetEmailAccount(req, resp);
  if (!chosen) return;
  auto user = CurrentUser();
  if (!user) return AnswerStatus(resp, 403);
  if (!DraftToReplaceCheck(req, resp, *user)) return;

  const ComposeForm f = ReadComposeForm(req);
  if (f.is_draft == 0 && NoRecipients(f)) return AnswerValidation(resp, "Recipient list is empty.");
  outgoing::SendEmailRequest r = PlainRequest(f);
  r.IsEncrypted = is_encrypted;

  auto reply_to = ReplyParentMessageId(req, resp, *user);
  if (!reply_to) return;
  r.ReplyToMessageId = std::move(*reply_to);
  if (r.ReplyToMessageId.empty() && !f.draft_email_id.empty()) {
    // A draft saved as a reply keeps its In-Reply-To when it is sent later.
    if (auto draft = OwnedEmail(f.draft_email_id, *user)) r.ReplyToMessageId = draft->InReplyToMessageId;
  }
  log::Info("sendEmailRequest.ReplyToMessageId..", r.ReplyToMessageId);

  auto passphrase = SigningKeyPassphrase(req, resp, f, user->KezId, deps, false);
  if (!passphrase) return;
  r.Passphrase = std::move(*passphrase);
  AnswerSendResult(resp, outgoing::SendEmail(chosen->account, r), deps, chosen->account, true);
}

}  // namespace

Status BindSendRoutes(http::Router& router, const SendRouteDeps& deps) {
  return router.Bind("Kez_emailsController", "post:Send",
                     [deps](http::Request& req, http::Response& resp) { Send(req, resp, deps); });
}

}  // namespace kez::api
