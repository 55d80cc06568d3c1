// On-demand body download: a message stored from its headers alone is fetched by UID when the
// message view opens it, and completed through the body store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "store/email_account.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "sync/large_messages.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kNotAuthenticated = "Not authenticated";
// The copy as stored after the download (read again), or marked downloaded without any IMAP
// traffic when another copy of the message already has its body. A body that could not be
// fetched or stored fails with the reason (kNoBody when the server sent none, kNotTheCopysMessage
// when its UID holds another message); the copy stays pending and is fetched again by the next
// opening or pass. A folder the server renumbered since its pass (the SELECT's UIDVALIDITY is not
// the one its stored UIDs were read under) fails with store::kFolderRenumbered before anything is
// fetched, and its pass is asked for (ReadFolderAgain). A large message comes alone into a file (see
// large_messages.h); one larger than the largest downloaded fails with MessageTooLargeText
// before its body is asked for.
Result<store::KezEmail> DownloadPendingEmailByImap(const store::KezUser& user, const store::EmailAccount& account,
                                                   store::KezEmail copy, bool push);

}  // namespace kez::sync
