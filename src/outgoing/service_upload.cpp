// Service upload of an outbox record: guards on the record's state, the request file, the
// service call, and the compare-and-set hand-over to the delivery or copy job.
#include "outgoing/service_upload.h"

#include <chrono>
#include <filesystem>

#include "outgoing/live_records.h"
#include "outgoing/outbox.h"
#include "outgoing/protected_parts.h"
#include "outgoing/protection.h"
#include "outgoing/services.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/json_codec.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {

LiveRecords& LiveUploads() {
  static LiveRecords live;
  return live;
}

namespace {

namespace fs = std::filesystem;


// What the two uploads differ in.
struct UploadKind {
  const char* prefix;         // log prefix format
  const char* type;           // the meta's EmailType
  const char* not_this_type;  // log text of a record of another type
  const char* path;           // API log path
  const char* result_text;    // log text of the success answer
  int success_status;
  int draft_state_update;  // of the Drafts copy after a refusal
};

constexpr UploadKind kNewMessage{"SendKezApiEncryptedEmailFromDraft[%v]", kTypeKezApiEncrypted,
                                 "Not kez api encrypted email[", "/encrypted_emails", "kez encrypt email result",
                                 202, 1};
constexpr UploadKind kReply{"SendKezApiEncryptedEmailReplyFromDraft[%v]", kTypeKezApiEncryptedReply,
                            "Not kez api encrypted reply email[", "/encrypted_replies",
                            "kez encrypt email reply result", 201, 0};

template <class T>
Result<T> DecodeRequest(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(ErrorKind::Parse, "the request file is not a JSON object");
  T out;
  service::json::Read(j, out);
  return out;
}

template <class T>
Result<T> ReadRequestFile(const store::KezEmailMeta& meta, const std::string& prefix, SendAttempt* attempt) {
  auto text = ReadFile(meta.RequestDataFilePath);
  if (!text) return Fail(text.error());
  auto request = DecodeRequest<T>(*text);
  if (!request) {
    log::Error(prefix, "json decode failed", request.error().message);
    if (attempt) attempt->TellFailed();
    return Fail(request.error());
  }
  return request;
}

// The checks before the request file is read; nothing to do gives true.
Result<bool> Guards(const store::KezEmail& email, const store::KezEmailMeta& meta, const UploadKind& kind,
                    const std::string& prefix, SendAttempt& attempt) {
  if (meta.EmailType != kind.type) {
    log::Info(prefix, kind.not_this_type + meta.Status + "].");
    return true;
  }
  if (meta.Status != kStatusUpload) {
    log::Info(prefix, "Already process[" + meta.Status + "].");
    return true;
  }
  if (meta.State == kStateKezApi) {
    log::Info(prefix, "Already process[" + meta.State + "].");
    return true;
  }
  if (meta.SendFailed) {
    log::Info(prefix, "the send failed for good; it waits for its user");
    return true;
  }
  // The upload speaks with the logged-in user's service tokens: a record of another user waits
  // for that user's login and is no failed send.
  const int64_t current = store::GetCurrentKezUserId();
  if (current == 0 || email.KezUserId != current) return Fail(ErrorKind::NotFound, "Current user not found.");
  attempt.Owns(meta, email.Identifier, kind.draft_state_update);
  auto account = store::GetEmailAccountById(email.EmailAccountId);
  if (!account) return Fail(ErrorKind::NotFound, "Email Account not found.");
  auto settings = store::GetEmailSettingsByEmailAccountId(account->Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::Auth, "Invalid Email Settings");
  auto user = store::GetKezUserByKezId(current);
  if (!user || account->EmailAccountKezUserId != current) return Fail(ErrorKind::NotFound, "Current user not found.");
  return false;
}

// Rewrites a new message's request file without its body and without every attachment but the
// password part (which is encrypted).
void StripClearContent(const std::string& path, const std::string& prefix) {
  auto text = ReadFile(path);
  if (!text) return;
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) return;
  auto& message = j["message"];
  message["body"] = "";
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  if (message.contains("attachments") && message["attachments"].is_array()) {
    for (const auto& a : message["attachments"]) {
      if (a.is_object() && a.value("filename", "") == kPasswordPartName) kept.push_back(a);
    }
  }
  message["attachments"] = kept;
  if (auto st = WriteFileAtomic(path, j.dump()); !st) {
    log::Error(prefix, "request file rewrite failed", st.error().message);
  }
}

template <class Request, class Call>
Status Upload(const store::KezEmail& email, const store::KezEmailMeta& meta, const UploadKind& kind,
              bool last_attempt, SendAttempt& attempt, Request& request, Call call) {
  const std::string prefix = Sprintf(kind.prefix, email.Id);
  const auto tokens = store::GetKezAPIAccessToken();
  const auto start = std::chrono::steady_clock::now();
  auto reply = call(tokens.first, tokens.second, request);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Info(prefix, ":: SendEncryptedEmail api took", std::to_string(took.count()) + "ms");
  PublishIdentifierEvent("EMAIL_API", email.Identifier);
  // A renewal has made the stored tokens stale whatever the call's outcome.
  if (reply.Renewed) store::UpdateKezAPIAccessToken(reply.Renewed->AccessToken, reply.Renewed->RefreshToken);

  if (reply.Status != kind.success_status || !reply.Value) {
    const service::error::CommonError err =
        reply.Error.value_or(service::error::CommonError{"Api Error", "no answer"});
    LogApiResponse("error", "POST", kind.path, service::json::ToJsonText(err), reply.Status);
    attempt.TellFailed();
    // The last attempt's copy is queued when the send ends (SendAttempt).
    if (!last_attempt && !UploadMayBeRetried(reply.Status)) {
      (void)GetServices().ScheduleCopyToImapFolderTask(email.Id, "draft", kind.draft_state_update);
    }
    return Fail(ErrorKind::Protocol, err.Error.empty() ? "Api Error" : err.Error);
  }

  LogApiResponse("success", "POST", kind.path, service::json::ToJsonText(*reply.Value), reply.Status);
  log::Info(prefix, kind.result_text, service::json::ToJsonText(*reply.Value));

  // The row was read before the upload: only the serial goes on it, so what changed meanwhile
  // (its folder, its UID, a read mark) stays.
  (void)store::SetKezEmailServiceSerial(email.Id, reply.Value->SerialNum);

  const bool verified = request.HasVerifiedRecipient();
  const OutboxState from{kStatusUpload, meta.State};
  const OutboxState to{kStatusUpload, verified ? kStateKezApi : kStateSmtp};
  auto moved = CompareAndSetOutboxState(meta.Id, from, to);
  if (!moved) return Fail(moved.error());
  if (!*moved) {
    // Another job moved the record while the service was working; it owns the next step.
    log::Warning(prefix, "the outbox record changed during the upload; nothing queued");
    return Ok();
  }
  // The service keeps the message now: the clear body and files leave the disk. What the
  // delivery and the copies still read (recipients, the password part) stays.
  if (kind.draft_state_update == 1) StripClearContent(meta.RequestDataFilePath, prefix);
  if (verified) {
    (void)GetServices().ScheduleUploadedEmailsTask(email.Id);
  } else {
    PublishIdentifierEvent("EMAIL_SENT", email.Identifier);
    (void)GetServices().ScheduleCopyToImapFolderTask(email.Id, "sent", 1);
  }
  return Ok();
}

template <class Request>
Status Resume(const store::KezEmail& email, const store::KezEmailMeta& meta, const char* prefix) {
  // The user's request fails: told as an attempt would tell it, and nothing is marked.
  SendAttempt resumed(email.Id, false);
  resumed.Owns(meta, email.Identifier, 0);
  auto request = KEZ_TRY(ReadRequestFile<Request>(meta, Sprintf(prefix, email.Id), &resumed));
  if (request.HasVerifiedRecipient()) {
    (void)GetServices().ScheduleUploadedEmailsTask(email.Id);
  } else {
    (void)GetServices().ScheduleCopyToImapFolderTask(email.Id, "sent", 1);
  }
  return Ok();
}

Status UploadReply(const store::KezEmail& email, const store::KezEmailMeta& meta, bool last_attempt,
                   SendAttempt& attempt) {
  const std::string prefix = Sprintf(kReply.prefix, email.Id);
  log::Info(prefix);
  if (KEZ_TRY(Guards(email, meta, kReply, prefix, attempt))) return Ok();
  auto request = KEZ_TRY(ReadRequestFile<service::request::EncryptedEmailReply>(meta, prefix, &attempt));
  return Upload(email, meta, kReply, last_attempt, attempt, request,
                [](const std::string& a, const std::string& r, const service::request::EncryptedEmailReply& e) {
                  return service::SendEncryptedEmailReply(a, r, e);
                });
}

}  // namespace

bool UploadMayBeRetried(int status) {
  if (status < 400 || status >= 500) return true;
  return status == 401 || status == 408 || status == 429;
}

namespace {

Status UploadOnce(int64_t email_id, bool last_attempt, SendAttempt& attempt) {
  const std::string prefix = Sprintf(kNewMessage.prefix, email_id);
  // One attempt at a time per record: an attempt started while an earlier one still waits for
  // the service would post the message a second time.
  ClaimGuard claim(LiveUploads(), email_id);
  if (!claim.ok()) return Fail(ErrorKind::Invalid, "the upload of this message is already under way");
  auto meta = store::GetKezEmailMetaByEmailId(email_id);
  if (!meta) {
    log::Error(prefix, "kez email meta not found.");
    log::Error(prefix, "kez email meta not found error", meta.error().message);
    return Fail(ErrorKind::NotFound, "kez email meta not found.");
  }
  auto email = store::GetKezEmailById(email_id);
  if (!email) return Fail(ErrorKind::NotFound, "kez email meta not found.");
  if (meta->EmailType == kTypeKezApiEncryptedReply) return UploadReply(*email, *meta, last_attempt, attempt);

  log::Info(prefix, "started");
  if (KEZ_TRY(Guards(*email, *meta, kNewMessage, prefix, attempt))) return Ok();
  auto request = KEZ_TRY(ReadRequestFile<service::request::EncryptedEmail>(*meta, prefix, &attempt));
  if (!request.Passphrase.empty()) {
    auto opened = OpenStoredPassphraseField(email->KezUserId, request.Passphrase);
    if (!opened) {
      log::Error(prefix, "passphrase decrypt failed:", opened.error().message);
      attempt.TellFailed();
      return Fail(opened.error());
    }
    WipeString(request.Passphrase);
    request.Passphrase = std::move(*opened);
  }
  Status done = Upload(*email, *meta, kNewMessage, last_attempt, attempt, request,
                       [](const std::string& a, const std::string& r, const service::request::EncryptedEmail& e) {
                         return service::SendEncryptedEmail(a, r, e);
                       });
  WipeString(request.Passphrase);
  if (done) log::Info(prefix, "completed");
  return done;
}

}  // namespace

Status SendKezApiEncryptedEmailFromDraft(int64_t email_id, bool last_attempt) {
  SendAttempt attempt(email_id, last_attempt);
  return attempt.End(UploadOnce(email_id, last_attempt, attempt));
}

Status SendKezApiEncryptedEmailReplyFromDraft(const store::KezEmail& email, const store::KezEmailMeta& meta,
                                              bool last_attempt) {
  SendAttempt attempt(email.Id, last_attempt);
  return attempt.End(UploadReply(email, meta, last_attempt, attempt));
}

Status RetryKezApiEncryptedEmailFromLocalDraft(const store::KezEmail& email, const store::KezEmailMeta& meta) {
  return Resume<service::request::EncryptedEmail>(email, meta, kNewMessage.prefix);
}

Status RetryKezApiEncryptedReplyEmailFromLocalDraft(const store::KezEmail& email, const store::KezEmailMeta& meta) {
  return Resume<service::request::EncryptedEmailReply>(email, meta, kReply.prefix);
}

std::optional<StoppedUpload> FindStoppedServiceUpload(const std::string& identifier, const store::KezUser& user) {
  if (identifier.empty()) return std::nullopt;
  auto email = store::GetKezEmailByIdentifier(identifier);
  if (!email || !email->IsLocal || email->KezUserId != user.KezId || !BelongsToUser(*email, user)) return std::nullopt;
  auto meta = store::GetKezEmailMetaByEmailId(email->Id);
  if (!meta || meta->Status != kStatusUpload || meta->State != kStateKezApi) return std::nullopt;
  return StoppedUpload{std::move(*email), std::move(*meta)};
}

Status ResumeStoppedServiceUpload(const store::KezEmail& email, const store::KezEmailMeta& meta) {
  log::Info("SendLockedKEZEncryptedEmail.Exec");
  // The user asks again: a send that failed for good may go once more.
  KEZ_CHECK(ClearSendFailed(meta.Id));
  if (meta.EmailType == kTypeKezApiEncrypted) return RetryKezApiEncryptedEmailFromLocalDraft(email, meta);
  if (meta.EmailType == kTypeKezApiEncryptedReply) return RetryKezApiEncryptedReplyEmailFromLocalDraft(email, meta);
  return Ok();
}

}  // namespace kez::outgoing
