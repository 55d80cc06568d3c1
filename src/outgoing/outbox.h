// The outbox record of a composed message: the send request, the result pair of the send roads,
// the record's states, its one-transaction store, the compare-and-set of its state and the
// clean-up of uploads a send used.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "mime/message.h"
#include "outgoing/recipient_info.h"
#include "store/email_account.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::outgoing {


// The compose form of one send. Field order is the order of the stored request's keys.
struct SendEmailRequest {
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  int IsEncrypted = 0;
  int IsSigned = 0;
  std::string Passphrase;
  std::string Attachments;
  std::string SignatureAttachments;
  bool IsDraft = false;
  std::string DraftEmailIdentifier;
  std::map<std::string, EmailRecipientInfo> RecipientsWithPublicKey;
  std::string ReplyToMessageId;
  std::string EncryptedEmailMessageType;
};

// The stored request: every field under its name, Content and Passphrase emptied, an empty
// key map written as null.
nlohmann::ordered_json StoredRequestJson(const SendEmailRequest& request);

// The result of a send road: an error kind ("netpgp", "smtp", "db", "mail", "attachment",
// "max_upload_limit", or empty for a few local failures) and the error; both empty on success.
struct SendResult {
  std::string kind;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
  static SendResult Success() { return {}; }
  static SendResult Failure(std::string kind, Error e) { return {std::move(kind), std::move(e)}; }
  static SendResult Failure(std::string kind, std::string text) {
    return {std::move(kind), Error(ErrorKind::Generic, std::move(text))};
  }
};

// Outbox state values (KezEmailMeta Status / State). "sending" is held while the SMTP server
// may hold the message without having said so (from just before the final "." of DATA until
// its reply), so that a restart never sends a message blindly a second time.
inline constexpr const char* kStatusUpload = "upload";
inline constexpr const char* kStatusImap = "imap";
inline constexpr const char* kStateStart = "start";
inline constexpr const char* kStateKezApi = "kezapi";
inline constexpr const char* kStateSending = "sending";
inline constexpr const char* kStateSmtp = "smtp";
inline constexpr const char* kStateImap = "imap";

// Email types of the roads.
inline constexpr const char* kTypeRegular = "regular";
inline constexpr const char* kTypeRegularEncrypted = "regular_encrypted";
inline constexpr const char* kTypeKezApiEncrypted = "kez_api_encrypted";
inline constexpr const char* kTypeKezApiEncryptedReply = "kez_api_encrypted_reply";

struct OutboxState {
  std::string Status;
  std::string State;
};

// Moves the meta row from `from` to `to` when it is still in `from`; true when this call made
// the change, false when the row was in another state (or is gone). Only the two state columns
// are written.
Result<bool> CompareAndSetOutboxState(int64_t meta_id, const OutboxState& from, const OutboxState& to);

// Marks the send of a record failed for good: only a record still waiting for its delivery or
// upload ("upload" with "start" or "kezapi"), not a saved draft, and not marked yet; true when
// this call marked it. Cleared only by a new send request of the user (`ClearSendFailed`).
Result<bool> MarkSendFailed(int64_t meta_id);
Status ClearSendFailed(int64_t meta_id);

// How one delivery or upload attempt ends for the user. A failing attempt tells the user once
// ("EMAIL_SEND_FAILED"); when it was the send's last attempt, the record is marked failed for
// good and its copy into the server's Drafts folder is queued, whatever the cause of the failure.
class SendAttempt {
 public:
  SendAttempt(int64_t email_id, bool last_attempt) : email_id_(email_id), last_(last_attempt) {}
  // The record this attempt works; until it is known a failure is not the send's (the record
  // is gone, or another attempt holds it).
  void Owns(const store::KezEmailMeta& meta, const std::string& identifier, int drafts_copy_update);
  // The record changed under the attempt (replaced by a new send of the user): its failure is
  // no longer the send's.
  void Disown() { owned_ = false; }
  // Pushes "EMAIL_SEND_FAILED" unless this attempt already did.
  void TellFailed();
  // Passes `st` through; a failure on the last attempt of an owned record ends the send.
  Status End(Status st);

 private:
  int64_t email_id_;
  bool last_;
  bool owned_ = false;
  bool told_ = false;
  int64_t meta_id_ = 0;
  int drafts_update_ = 0;
  std::string identifier_;
};

// The folder of the account's message files below the mail root ("kez_mail_dir").
std::filesystem::path AccountMailDir(const store::EmailAccount& account);

// An uploaded file name reduced to a base name: path separators, "..", NUL and control
// characters removed; "attachment" when nothing is left.
std::string SafeBaseName(std::string_view name);

// Stores the outbox record of a message in the account's Drafts folder: conversation, message,
// content and meta rows, part and attachment files, the request file (0600) and the recipient
// rows, all in one transaction. On any failure nothing of the record is left (rows rolled back,
// files removed) and the error is returned. `service_request` is the JSON text of the service
// request for the service types, none for the others.
Result<store::KezEmail> SaveEmailAsLocalDraft(const store::EmailAccount& account, const SendEmailRequest& request,
                                              const std::string& email_type, const mime::Message& message,
                                              const std::optional<std::string>& service_request = std::nullopt);

// Removes the uploads named in the comma-separated id list that are linked to no stored message
// and belong to the user: file first, then row.
void CleanAttachmentsAfterSendingEmail(const std::string& attachment_ids, int64_t kez_user_id);

// After a record is stored and queued: each id of the comma-separated list that names an upload
// of the user, or a row of the draft the record replaces (`replaced_draft_id`, 0 for none),
// goes on naming the file where it went, so a form sent again naming the record finds the file:
// an upload's row takes the place of the record's row of the same part; a replaced draft's row
// exchanges with it, the draft keeping the record's row id for its own file until it goes. Rows
// of any other stored message stay where they are. An upload the record keeps no row for (an
// encrypted part holds it) goes, file first.
void HandOverAttachmentIds(const std::string& attachment_ids, int64_t kez_user_id, int64_t record_id,
                           int64_t replaced_draft_id);

// Whether the account holds a message of that user and Message-ID in a folder of type "drafts".
bool CheckDraftEmailExistsByMessageId(int64_t account_id, int64_t kez_user_id, const std::string& message_id);

// The record's rows as the jobs read them afresh.
struct OutboxRecord {
  store::KezEmail email;
  store::KezEmailMeta meta;
};
Result<OutboxRecord> ReadOutboxRecord(int64_t email_id);

}  // namespace kez::outgoing
