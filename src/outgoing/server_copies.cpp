// The copies of an outbox message on the account's IMAP server, by Message-ID.
#include "outgoing/server_copies.h"

#include <ctime>

#include "accounts/imap_connections.h"
#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "util/log.h"

namespace kez::outgoing {

namespace {

// The Message-ID of a fetched header block, read as the download reads a message's.
std::string MessageIdOfHeaders(const std::string& block) {
  auto parsed = mime::ParseIncomingMessage(block);
  return parsed ? mime::CleanMessageId(parsed->GetHeader("Message-ID")) : std::string();
}

}  // namespace

// A HEADER search matches substrings, so the Message-ID of each hit is compared whole.
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const std::string& message_id, bool read_only) {
  std::vector<uint32_t> out;
  if (message_id.empty()) return out;
  KEZ_CHECK(client.Select(folder, read_only));
  auto uids = KEZ_TRY(client.UidSearch(imap::SearchCriteria().Header("Message-ID", message_id).NotDeleted()));
  if (uids.empty()) return out;
  imap::SeqSet set;
  for (uint32_t u : uids) set.Add(u);
  KEZ_CHECK(client.Fetch(set, {"UID", "BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)]"}, true,
                         [&](imap::FetchMessage&& m) -> Status {
                           for (const auto& [name, text] : m.sections) {
                             if (m.uid != 0 && MessageIdOfHeaders(text) == message_id) {
                               out.push_back(m.uid);
                               break;
                             }
                           }
                           return Ok();
                         }));
  return out;
}

Result<accounts::ImapPool::PooledConnection> BorrowForCopy(const store::EmailAccount& account, const std::string& prefix,
                                                   const std::string& folder) {
  log::Info(prefix, "folderName", folder);
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) log::Error(prefix, "imapConnectionPool.Get error", conn.error().message);
  return conn;
}

Status AppendOnce(const store::EmailAccount& account, mime::Message& message, const std::string& message_id,
                  const std::string& folder, const std::vector<std::string>& flags) {
  const std::string prefix = "CopyEmailToImapFolder.Execute[" + account.EmailAccountEmail + "]";
  auto conn = BorrowForCopy(account, prefix, folder);
  if (!conn) return Fail(conn.error());
  auto held = FindServerCopies(**conn, folder, message_id, true);
  if (!held) {
    // Without the answer an APPEND could store the message a second time.
    log::Error(prefix, "looking for an earlier copy failed", folder, held.error().message);
    conn->state = 1;
    return Fail(held.error());
  }
  if (!held->empty()) {
    log::Info(prefix, "the folder holds the message already", folder, message_id);
    return Ok();
  }
  auto r = (*conn)->Append(folder, flags, static_cast<int64_t>(std::time(nullptr)), message.Render());
  if (!r) {
    log::Error(prefix, "Storing email to imap error", folder, r.error().message);
    conn->state = 1;
    return Fail(r.error());
  }
  return Ok();
}

Status RemoveServerCopies(const store::EmailAccount& account, const std::string& folder,
                          const std::string& message_id) {
  const std::string prefix = "RemoveServerCopies[" + account.EmailAccountEmail + "]";
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) return Fail(conn.error());
  auto uids = FindServerCopies(**conn, folder, message_id, false);
  if (!uids) {
    conn->state = 1;
    return Fail(uids.error());
  }
  if (uids->empty()) return Ok();
  imap::SeqSet set;
  for (uint32_t u : *uids) set.Add(u);
  log::Info(prefix, "removing", uids->size(), "copies from", folder, message_id);
  if (auto st = (*conn)->UidStore(set, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
    conn->state = 1;
    return st;
  }
  // Only these copies go: other messages the folder holds marked \Deleted are not this
  // program's to expunge where the server can expunge by UID.
  auto uidplus = (*conn)->Supports("UIDPLUS");
  Status gone = uidplus && *uidplus ? (*conn)->UidExpunge(set) : (*conn)->Expunge();
  if (!gone) {
    conn->state = 1;
    return gone;
  }
  return Ok();
}

}  // namespace kez::outgoing
