// On-demand body download: a message stored from its headers alone is fetched by UID when the
// message view opens it, and completed through the body store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "store/email_account.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kNotAuthenticated = "Not authenticated";
// How every refusal of a message too large to download begins.
inline constexpr std::string_view kMessageTooLarge = "the message is larger than ";

// Whether a message of `size` bytes (its RFC822.SIZE) comes within one server response of at
// most `max_response` bytes, the FETCH line around it included.
bool FitsOneResponse(uint64_t size, uint64_t max_response);
// The refusal of such a message: "the message is larger than 64 MiB and cannot be downloaded".
std::string MessageTooLargeText(uint64_t max_response);

// The copy as stored after the download (read again), or marked downloaded without any IMAP
// traffic when another copy of the message already has its body. A failed FETCH is only logged:
// the copy then comes back still not downloaded. A message larger than one server response may
// be fails with MessageTooLargeText before its body is asked for.
Result<store::KezEmail> DownloadPendingEmailByImap(const store::KezUser& user, const store::EmailAccount& account,
                                                   store::KezEmail copy, bool push);

}  // namespace kez::sync
