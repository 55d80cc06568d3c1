// The copies of an outbox message on the account's IMAP server, found by the message's
// Message-ID: an APPEND that is made once however often its job runs, and the removal of the
// copies a record no longer stands for.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "accounts/imap_connections.h"
#include "mime/message.h"
#include "mime/message_identity.h"
#include "store/email_account.h"
#include "util/result.h"

namespace kez::outgoing {

// The UIDs of the folder's live copies that are the row's message (mime::IsRowsMessage): they
// carry the Message-ID `row.key` stands for (a stored row's content key, or a Message-ID), and
// agree with the rest of what the row knows. The folder stays selected (read-write when the copies
// are to be changed). `drafts`, when given, gets those of them flagged \Draft (read in the same
// FETCH); `carrying`, how many live copies carry the Message-ID at all; `undecided`, whether
// several of them are the row's message by all it knows (none of them is among the UIDs then).
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row, bool read_only,
                                               std::vector<uint32_t>* drafts = nullptr, size_t* carrying = nullptr,
                                               bool* undecided = nullptr);
// FindServerCopies of a row that knows its Message-ID (or content key) alone.
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder, const std::string& key,
                                               bool read_only, std::vector<uint32_t>* drafts = nullptr);

// Why a removal by Message-ID took nothing: more than one live copy carries it (another client's
// later version of a draft keeps the same one), so which is meant cannot be told.
inline constexpr const char* kSeveralCopies =
    "several messages of the folder carry this Message-ID; none of them is removed";

// The UID of the message a removal by Message-ID may take in the folder (selected read-write
// and left so): the one live copy that is the row's message (FindServerCopies) where it is the
// only live copy carrying its Message-ID, and with `draft` only when that copy is flagged \Draft.
// None when no copy may be taken; kSeveralCopies (kind Invalid) when several carry it.
Result<std::optional<uint32_t>> FindTheOneCopy(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row, bool draft);
Result<std::optional<uint32_t>> FindTheOneCopy(imap::Client& client, const std::string& folder,
                                               const std::string& message_id, bool draft);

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

// APPENDs the message to the folder unless a live copy of it is there already (an earlier attempt
// whose reply was lost stored it): one carrying its Message-ID, and the serial of a service-held
// message where the message carries one. A message over the size the server
// advertises (APPENDLIMIT) is refused without being uploaded. When the server refused the copy
// (rather than a connection or the search failing) the error comes with `refusal` filled.
// `stored`, when given, gets the copy's UID with the UIDVALIDITY it is read under: the server's
// APPENDUID, or else the one live copy a search by Message-ID finds in the same selection (both 0
// when neither says which message it is). `facts`, when given, gets what the server says of the
// copy the APPENDUID names (mime::ServerFactsOf), read from that copy; empty otherwise.
Status AppendOnce(const store::EmailAccount& account, mime::Message& message, const std::string& message_id,
                  const std::string& folder, const std::vector<std::string>& flags, CopyRefusal* refusal = nullptr,
                  imap::AppendResult* stored = nullptr, std::string* facts = nullptr);

// Deletes the message's copy from the folder for good, found as FindTheOneCopy finds it (with
// `draft`, only a copy flagged \Draft); nothing to delete is no error, several copies are
// (kSeveralCopies), and none of them goes.
Status RemoveServerCopy(const store::EmailAccount& account, const std::string& folder, const std::string& message_id,
                        bool draft);

// The removal of a draft of `folder` whose stored row went after its UID was read under the
// UIDVALIDITY `read_under` (0: not known). A row gone proves nothing: the draft is looked for by
// its Message-ID only when the folder was renumbered since, as store::RenumberedSince tells from
// `stored` (the numbering the folder's passes keep now) or else from the server's; it is then
// deleted for good where FindTheOneCopy takes it as a draft. Otherwise the message at the UID went
// (another client replaced or removed it), and what carries the Message-ID now is not taken.
// Gives the UID deleted with the UIDVALIDITY it was found under; none when nothing went (the
// log says why); kSeveralCopies when several copies carry it.
Result<std::optional<imap::AppendResult>> RemoveDraftRenumberedSince(const store::EmailAccount& account,
                                                                    const std::string& folder,
                                                                    const std::string& message_id,
                                                                    uint32_t read_under, uint32_t stored);
// The removal of a draft of `folder` whose stored row went, noted without the numbering its UID
// was read under (an earlier version kept none): the server is asked, and the draft is taken by
// the rule of the renumbered road above, where FindTheOneCopy takes it as a draft (exactly one
// live copy carries the Message-ID, flagged \Draft). Gives what RemoveDraftRenumberedSince gives.
Result<std::optional<imap::AppendResult>> RemoveDraftNotedWithoutNumbering(const store::EmailAccount& account,
                                                                          const std::string& folder,
                                                                          const std::string& message_id);

}  // namespace kez::outgoing
