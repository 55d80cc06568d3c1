// The copies of an outbox message on the account's IMAP server, found by the message's
// Message-ID: an APPEND that is made once however often its job runs, and the removal of the
// copies a record no longer stands for.
#pragma once
#include <string>
#include <vector>

#include "accounts/imap_connections.h"
#include "mime/message.h"
#include "store/email_account.h"
#include "util/result.h"

namespace kez::outgoing {

// The UIDs of the folder's live copies of the message. The folder stays selected (read-write
// when the copies are to be changed).
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const std::string& message_id, bool read_only);

// A connection of the account's pool for copying into `folder`, logged as every copy is.
Result<accounts::ImapPool::PooledConnection> BorrowForCopy(const store::EmailAccount& account, const std::string& prefix,
                                                   const std::string& folder);

// The server's refusal to store a copy: its answer, and whether that answer will not change by
// trying again (the message is over the size the server takes).
struct CopyRefusal {
  std::string reason;
  bool final = false;
};

// Whether a refusal's text (as CopyRefusal::reason) says the message is over the size the server
// takes ([LIMIT], [TOOBIG]): no later try passes.
bool RefusalCannotPass(const std::string& reason);

// APPENDs the message to the folder unless a live copy with the same Message-ID is there
// already (an earlier attempt whose reply was lost stored it). A message over the size the server
// advertises (APPENDLIMIT) is refused without being uploaded. When the server refused the copy
// (rather than a connection or the search failing) the error comes with `refusal` filled.
// `stored`, when given, gets the copy's UID with the UIDVALIDITY it is read under: the server's
// APPENDUID, or else the one live copy a search by Message-ID finds in the same selection (both 0
// when neither says which message it is).
Status AppendOnce(const store::EmailAccount& account, mime::Message& message, const std::string& message_id,
                  const std::string& folder, const std::vector<std::string>& flags, CopyRefusal* refusal = nullptr,
                  imap::AppendResult* stored = nullptr);

// Deletes every live copy of the message from the folder for good; nothing to delete is no
// error.
Status RemoveServerCopies(const store::EmailAccount& account, const std::string& folder, const std::string& message_id);

}  // namespace kez::outgoing
