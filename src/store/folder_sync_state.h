// What the download pass keeps of each folder beside its row (table folder_sync_state): the
// mailbox's UIDVALIDITY and the lowest UID it keeps complete; and the record queries of the pass.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/entity.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::store {

struct FolderSyncState {
  int64_t Id = 0;
  int64_t FolderId = 0;
  uint32_t UidValidity = 0;  // 0: not seen yet
  uint32_t LowUid = 0;       // 0: not known yet
  // The UIDs of copies whose bodies could not be stored (their files could not be written, or
  // the server answered with nothing), fetched again by the next pass: a comma list.
  std::string RetryUids;

  std::set<uint32_t> Retry() const;
  void SetRetry(const std::set<uint32_t>& uids);

  static const db::Table<FolderSyncState>& Table();
};

// Whether a UID read under the UIDVALIDITY `read_under` may name another message now: the
// numbering the folder's passes keep (`stored`) or the server's (`server`) is another one. A
// zero is a numbering not known; a UID read under one not known is never taken as renumbered,
// since a row gone proves no renumbering by itself.
inline bool RenumberedSince(uint32_t read_under, uint32_t stored, uint32_t server = 0) {
  if (read_under == 0) return false;
  return (stored != 0 && stored != read_under) || (server != 0 && server != read_under);
}

// The answer of a road that leaves a folder alone because its stored UIDs were read under
// another numbering than the server's now.
inline constexpr const char* kFolderRenumbered =
    "the folder was renumbered on the server since it was last read; it is being read again, try again in a moment";

// Whether the folder's stored UIDs may name other messages on a server that gives `server` as
// the folder's UIDVALIDITY now (read from the SELECT the road makes): RenumberedSince with the
// numbering the folder's passes keep, which every stored UID of the folder was read under (a pass
// that takes a new one drops the rows of the old). Fails when that numbering cannot be read.
Result<bool> FolderRenumbered(int64_t folder_id, uint32_t server);

// The folder's state; a zero record (FolderId set) when none is stored.
Result<FolderSyncState> GetFolderSyncState(int64_t folder_id);
// Writes the state of s.FolderId, creating it when missing.
Status SaveFolderSyncState(const FolderSyncState& s);

// Writes only the folder's two counters, so that concurrent writers of its other fields (folder
// discovery, status counts) do not lose their changes to a stale copy.
Status UpdateEmailFolderCounters(int64_t folder_id, uint32_t mail_count, uint32_t last_uid);

// The UIDs (as numbers) of the account's copies in the folder that are at least `from`.
Result<std::set<uint32_t>> GetKezEmailUidsInFolder(int64_t account_id, int64_t folder_id, uint32_t from);
// The copies of the account in the folder that carry a UID.
Result<std::vector<KezEmail>> GetKezEmailsWithUidInFolder(int64_t account_id, int64_t folder_id);
// For a folder the server renumbered: the account's copies there of service-held messages (their
// content record, or the copy, names a service serial) give up their UIDs and wait, marked as
// renumbered (email_move_waiting, WaitingRoad::Renumbered), for the folder's passes to see them
// under the new numbering; rows, content records and service state stay. In one transaction.
// Their ids.
Result<std::vector<int64_t>> KeepServiceHeldCopiesWaiting(int64_t account_id, int64_t folder_id);

// Whether a copy of the account and user with that Message-ID lies in a folder of type "drafts";
// a failed query is logged and reads as false.
bool CheckDraftEmailExistsByMessageId(int64_t account_id, int64_t user_id, const std::string& message_id);

// Content records an earlier version marked downloaded from a server answer that held no message
// (a message moved away while its body was fetched): downloaded, yet naming no sender, no body or
// protection file and no attachment, while a copy of theirs carries the sender its headers named
// (a message that truly has no sender has none on its copies either). Each becomes pending again
// with its copies, and the UIDs of those copies are fetched again by their folders' next passes.
// Gives how many records were reopened.
Result<size_t> ReopenBodilessDownloads();

// Copies marked downloaded whose content record is gone (a kill, or a removal of the message's
// last other copy that once raced with their store): each becomes pending again and its UID is
// fetched again by its folder's next pass, which makes the record anew. With a folder, only the
// copies of that folder. Gives how many copies were reopened.
Result<size_t> ReopenCopiesWithoutRecord(std::optional<int64_t> folder_id);

// The account's content record of a service-held message with that serial number.
Result<KezEmailData> GetKezEmailDataByKezMessageId(int64_t account_id, const std::string& serial);

}  // namespace kez::store
