// On-demand body download: a message stored from its headers alone is fetched by UID when the
// message view opens it, and completed through the body store.
#pragma once
#include "store/email_account.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kNotAuthenticated = "Not authenticated";

// The copy as stored after the download (read again), or marked downloaded without any IMAP
// traffic when another copy of the message already has its body. A failed FETCH is only logged:
// the copy then comes back still not downloaded.
Result<store::KezEmail> DownloadPendingEmailByImap(const store::KezUser& user, const store::EmailAccount& account,
                                                   store::KezEmail copy, bool push);

}  // namespace kez::sync
