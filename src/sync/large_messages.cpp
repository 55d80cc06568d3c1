// The road of large messages: partial FETCHes into an unnamed file, parsed from there.
#include "sync/large_messages.h"

#include <mutex>

#include "store/message_files.h"
#include "sync/body_store.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

// Room for the FETCH line around a message's literal (UID, FLAGS, the section, the size).
constexpr uint64_t kFetchLineRoom = 64 << 10;

std::mutex options_mu;
LargeMessageOptions options;


}  // namespace

void SetLargeMessageOptions(const LargeMessageOptions& o) {
  std::lock_guard lk(options_mu);
  options = o;
}

LargeMessageOptions GetLargeMessageOptions() {
  std::lock_guard lk(options_mu);
  return options;
}

BodyRoad RoadFor(uint64_t size, uint64_t max_response) {
  const LargeMessageOptions o = GetLargeMessageOptions();
  if (size > o.largest) return BodyRoad::TooLarge;
  const bool fits_one_response = max_response > kFetchLineRoom && size <= max_response - kFetchLineRoom;
  return size > o.fetch_alone_above || !fits_one_response ? BodyRoad::Alone : BodyRoad::Whole;
}

std::string MessageTooLargeText() {
  const uint64_t largest = GetLargeMessageOptions().largest;
  const std::string limit = largest % (1 << 20) == 0 ? std::to_string(largest >> 20) + " MiB"
                                                      : std::to_string(largest) + " bytes";
  return std::string(kMessageTooLarge) + limit + " and cannot be downloaded";
}

Result<SpooledMessage> FetchIntoFile(imap::Client& client, uint32_t uid) {
  const LargeMessageOptions o = GetLargeMessageOptions();
  SpooledMessage out;
  KEZ_CHECK(client.Fetch(imap::SeqSet{uid}, {"UID", "FLAGS", "RFC822.SIZE"}, true, [&](imap::FetchMessage&& m) -> Status {
    if (m.uid == uid) out.fetched = std::move(m);
    return Ok();
  }));
  if (out.fetched.uid != uid) return Fail(ErrorKind::NotFound, Sprintf("imap: no message of UID %d", uid));
  out.file = KEZ_TRY(UnnamedFile::Create(KEZ_TRY(store::MailRoot())));
  auto fetched = client.FetchInPieces(uid, "", o.piece, o.largest, [&](std::string_view bytes) {
    return WriteAll(out.file.fd(), bytes, "the message's file");
  });
  if (!fetched) {
    if (fetched.error().kind == ErrorKind::Unsupported) return Fail(ErrorKind::Unsupported, MessageTooLargeText());
    return Fail(fetched.error());
  }
  // A piece that came back empty or NIL before the message's size was reached: the message went
  // away (moved or deleted by another client) while it was fetched, and what came is a prefix of
  // it. Stored, it would be served as the whole message; it is handled like an empty answer.
  if (*fetched == 0) return Fail(ErrorKind::Protocol, std::string(kNoBody));
  if (out.fetched.size && *fetched < *out.fetched.size) {
    log::Warning("UID", uid, "came cut short:", *fetched, "of", *out.fetched.size, "bytes (moved or deleted meanwhile)");
    return Fail(ErrorKind::Protocol, std::string(kNoBody));
  }
  return out;
}

ReadSpooled ReadSpooledMessage(const SpooledMessage& message) {
  ReadSpooled out;
  auto head = mime::ReadHeadOfFile(message.file.fd());
  if (!head) {
    out.parsed = Fail(head.error());
    return out;
  }
  out.head = std::move(*head);
  auto root = store::MailRoot();
  if (!root) {
    out.parsed = Fail(root.error());
    return out;
  }
  out.parsed = mime::ReadEnvelopeFromFile(message.file.fd(), *root, GetLargeMessageOptions().parse);
  // The parse writes a copy of the message to mend its header block (or to read a text without
  // one) into the mail folder: on a full disk that copy fails, and the message is left for a later
  // pass like one whose files could not be written, not taken for one the parser cannot read.
  if (!out.parsed && out.parsed.error().kind == ErrorKind::Io)
    out.parsed = Fail(ErrorKind::Io, std::string(kNotWritten) + out.parsed.error().Text());
  return out;
}

}  // namespace kez::sync
