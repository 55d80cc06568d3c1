// The upload of a service-protected outbox record (new message or reply) to the service, and the
// resumption of a record the service already holds: the bodies of the service upload job and of
// the locked-draft branch of the encrypted send.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "outgoing/live_records.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::outgoing {

// Posts the stored request and hands the record on: to the SMTP delivery when some recipients
// are verified service users, else straight to the copy into Sent. A refused upload is retried
// by the job queue; the Drafts copy is queued only when `last_attempt` is set or the service
// refused the request for good (a 4xx answer other than 401, 408 and 429), so that no copy job
// ever works a record that a retry may still upload. A nil result means done or nothing to do.
Status SendKezApiEncryptedEmailFromDraft(int64_t email_id, bool last_attempt = true);
// The reply's upload; reached through the entry above for a record of the reply type.
Status SendKezApiEncryptedEmailReplyFromDraft(const store::KezEmail& email, const store::KezEmailMeta& meta,
                                              bool last_attempt = true);

// A record already accepted by the service (Status "upload", State "kezapi") sent again: only
// the remaining delivery work is queued again; the service is not called and the meta is left.
Status RetryKezApiEncryptedEmailFromLocalDraft(const store::KezEmail& email, const store::KezEmailMeta& meta);
Status RetryKezApiEncryptedReplyEmailFromLocalDraft(const store::KezEmail& email, const store::KezEmailMeta& meta);

// The stored message and outbox record of `identifier` when it is a service upload that stopped
// after the service accepted it (a local message of `user`'s whose record is in Status "upload",
// State "kezapi"); none for any other message, another user's included.
struct StoppedUpload {
  store::KezEmail email;
  store::KezEmailMeta meta;
};
std::optional<StoppedUpload> FindStoppedServiceUpload(const std::string& identifier, const store::KezUser& user);
// The resumption of such a record by its type (new message or reply); a record of any other
// type has nothing left to resume and gives a nil result.
Status ResumeStoppedServiceUpload(const store::KezEmail& email, const store::KezEmailMeta& meta);

// The records whose service upload an attempt of this process is working.
LiveRecords& LiveUploads();

// Whether a refused upload is worth another attempt: no answer, a server error, 401, 408, 429.
bool UploadMayBeRetried(int status);

}  // namespace kez::outgoing
