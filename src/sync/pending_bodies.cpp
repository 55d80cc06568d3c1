// On-demand body download of one pending message over a pooled connection.
#include "sync/pending_bodies.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_email_data.h"
#include "sync/body_store.h"
#include "sync/header_batch.h"
#include "sync/message_parts.h"
#include "sync/sync_services.h"
#include "util/log.h"

namespace kez::sync {

Result<store::KezEmail> DownloadPendingEmailByImap(const store::KezUser& user, const store::EmailAccount& account,
                                                   store::KezEmail copy, bool push) {
  const std::string prefix = "DownloadPendingEmailByImap.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, copy.Id);
  if (auto data = store::GetKezEmailDataByMessageId(account.Id, copy.MessageId); data && data->IsDownloaded == 1) {
    log::Info(prefix, "Already downloaded in separate folder.");
    copy.IsDownloaded = 1;
    // The copy was read before this call: one moved since stays where the move put it.
    (void)store::MarkKezEmailDownloadedInPlace(copy);
    return copy;
  }
  auto folder = store::GetEmailFolderById(copy.FolderId);
  if (!folder) return Fail(folder.error());
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings) return Fail(settings.error());
  if (settings->IsAuthenticated == 0) return Fail(ErrorKind::Invalid, kNotAuthenticated);

  auto conn = accounts::BorrowImapConnection(account.Id, prefix + " ");
  if (!conn) return Fail(conn.error());
  auto selected = (*conn)->Select(folder->FullName, true);
  if (!selected) {
    log::Info(prefix, "Folder selection error", selected.error().message);
    return Fail(selected.error());
  }
  // The copy's UID was read under the numbering the folder's passes keep; under another it names
  // another message (or none): nothing is fetched, and the folder's pass stores its messages
  // under their new UIDs.
  KEZ_CHECK(CheckStoredNumbering(account.Id, *folder, selected->uid_validity, prefix));
  if (selected->messages == 0) {
    log::Info(prefix, kNoMessageInThisFolder);
    return Fail(ErrorKind::NotFound, kNoMessageInThisFolder);
  }

  uint32_t uid = 0;
  const auto& text = copy.UniqueIdentifier;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  std::vector<imap::FetchMessage> fetched;
  std::optional<SpooledMessage> spooled;
  // Why the body is not stored, when it is not: the opening answers that instead of an empty message.
  std::optional<Error> failure;
  if (ec != std::errc() || end != text.data() + text.size() || uid == 0) {
    log::Info(prefix, "full mail download error", "no UID stored for the copy");
    failure = Error(ErrorKind::NotFound, "no UID stored for the copy");
  } else {
    // Its size first: a large message comes alone into a file, and one too large to download
    // is refused with a reason the message view shows.
    std::optional<uint64_t> size;
    auto sized = (*conn)->Fetch(imap::SeqSet{uid}, {"UID", "RFC822.SIZE"}, true, [&](imap::FetchMessage&& m) -> Status {
      if (m.uid == uid) size = m.size;
      return Ok();
    });
    if (!sized) log::Info(prefix, "size fetch error", sized.error().message);
    const BodyRoad road = size ? RoadFor(*size, (*conn)->MaxResponseBytes()) : BodyRoad::Whole;
    if (road == BodyRoad::TooLarge) {
      const std::string refusal = MessageTooLargeText();
      log::Warning(prefix, "UID", uid, "of", *size, "bytes:", refusal);
      conn->Close();
      return Fail(ErrorKind::Unsupported, refusal);
    }
    if (road == BodyRoad::Alone) {
      log::Info(prefix, "UID", uid, "of", *size, "bytes comes alone into a file");
      auto file = FetchIntoFile(**conn, uid);
      if (!file) {
        log::Info(prefix, "full mail download error", file.error().message);
        failure = file.error();
        if (file.error().message.starts_with(kMessageTooLarge)) {
          conn->Close();
          return Fail(file.error());
        }
      } else {
        spooled = std::move(*file);
      }
    } else {
      // One message: it is kept until the command ends, then stored.
      // With what the server says of it: the message is told the copy's by it (IsCopysMessage).
      auto done = (*conn)->Fetch(imap::SeqSet{uid}, {"UID", "FLAGS", "RFC822.SIZE", "ENVELOPE", "BODY.PEEK[]"}, true,
                                 [&](imap::FetchMessage&& m) -> Status {
                                   if (m.uid == uid) fetched.push_back(std::move(m));
                                   return Ok();
                                 });
      if (!done) {
        log::Info(prefix, "full mail download error", done.error().message);
        failure = done.error();
      }
    }
  }
  conn->Close();

  if (!fetched.empty() || spooled) {
    // The account's mail folder may be gone (a cache cleared since the pass that stored the headers).
    EnsureAccountMailFolder(store::GetEmailDir(account), prefix);
  }
  const std::string store_prefix =
      "Caller: DownloadPendingEmailByImap " + account.EmailAccountEmail + " folder: [" + folder->FullName + "]-> ";
  // A download pass may have stored the body while this one was fetched.
  auto stored_meanwhile = [&] {
    auto current = store::GetKezEmailById(copy.Id);
    return current && current->IsDownloaded == 1;
  };
  if (spooled && !stored_meanwhile()) {
    ReadSpooled read = ReadSpooledMessage(*spooled);
    if (!read.parsed) {
      log::Info(prefix, "mime parser failed to read the message", read.parsed.error().message);
      failure = read.parsed.error();
    } else if (auto st = DownloadPendingEmail(user, copy, spooled->fetched, push, account, read.head, store_prefix,
                                              &*read.parsed);
               !st) {
      log::Info(prefix, "Storing downloaded imap mail error", st.error().message);
      failure = st.error();
    }
  }
  for (const auto& m : fetched) {
    if (stored_meanwhile()) break;
    if (auto st = DownloadPendingEmail(user, copy, m, push, account, "", store_prefix); !st) {
      log::Info(prefix, "Storing downloaded imap mail error", st.error().message);
      failure = st.error();
    }
  }
  auto stored = store::GetKezEmailById(copy.Id);
  if (!stored || stored->IsDownloaded == 1) return stored;
  // Nothing stored (the server answered nothing, the files could not be written): a failure,
  // never the copy still without its body as if it were an empty message.
  return Fail(failure.value_or(Error(ErrorKind::Protocol, std::string(kNoBody))));
}

}  // namespace kez::sync
