// The road of large messages: partial FETCHes into an unnamed file, parsed from there.
#include "sync/large_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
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

// The large messages whose fetch failed: the failures in a row and the end of the pause.
struct FailedFetch {
  int failures = 0;
  std::chrono::system_clock::time_point until;
};
std::mutex failed_mu;
std::map<LargeMessageKey, FailedFetch> failed;

}  // namespace

void SetLargeMessageOptions(const LargeMessageOptions& o) {
  std::lock_guard lk(options_mu);
  options = o;
}

LargeMessageOptions GetLargeMessageOptions() {
  std::lock_guard lk(options_mu);
  return options;
}

std::optional<std::chrono::seconds> LargeMessagePauseLeft(const LargeMessageKey& key) {
  const auto now = GetLargeMessageOptions().clock->Now();
  std::lock_guard lk(failed_mu);
  auto it = failed.find(key);
  if (it == failed.end() || it->second.until <= now) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
}

void NoteLargeMessageFailed(const LargeMessageKey& key) {
  const LargeMessageOptions o = GetLargeMessageOptions();
  const auto now = o.clock->Now();
  std::lock_guard lk(failed_mu);
  FailedFetch& f = failed[key];
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(o.retry_first);
  for (int i = 0; i < f.failures && pause < o.retry_cap; ++i) pause *= 2;
  f.failures += 1;
  f.until = now + std::min(pause, o.retry_cap);
}

void NoteLargeMessageFetched(const LargeMessageKey& key) {
  std::lock_guard lk(failed_mu);
  failed.erase(key);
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

namespace {

// Whether message `uid` is still in the selected folder. The NOOP first: a server reports the
// expunges of other clients only between commands, and until then it may list a message that is
// gone.
Result<bool> StillInFolder(imap::Client& client, uint32_t uid) {
  KEZ_CHECK(client.Noop());
  bool found = false;
  KEZ_CHECK(client.Fetch(imap::SeqSet{uid}, {"UID"}, true, [&](imap::FetchMessage&& m) -> Status {
    if (m.uid == uid) found = true;
    return Ok();
  }));
  return found;
}

}  // namespace

Result<SpooledMessage> FetchIntoFile(imap::Client& client, uint32_t uid) {
  const LargeMessageOptions o = GetLargeMessageOptions();
  SpooledMessage out;
  KEZ_CHECK(client.Fetch(imap::SeqSet{uid}, {"UID", "FLAGS", "RFC822.SIZE", "ENVELOPE"}, true,
                         [&](imap::FetchMessage&& m) -> Status {
    if (m.uid == uid) out.fetched = std::move(m);
    return Ok();
  }));
  if (out.fetched.uid != uid) return Fail(ErrorKind::NotFound, Sprintf("imap: no message of UID %d", uid));
  out.file = KEZ_TRY(UnnamedFile::Create(KEZ_TRY(store::MailRoot())));
  // Bytes land where the server places them: a server that ignores the partial request answers
  // the whole message, which is written from its start.
  auto fetched = client.FetchInPieces(uid, "", o.piece, o.largest, [&](uint64_t at, std::string_view bytes) -> Status {
    if (::lseek(out.file.fd(), static_cast<off_t>(at), SEEK_SET) < 0)
      return Fail(ErrorKind::Io, std::string("seek in the message's file: ") + std::strerror(errno));
    return WriteAll(out.file.fd(), bytes, "the message's file");
  });
  if (!fetched && fetched.error().kind == ErrorKind::Unsupported) return Fail(ErrorKind::Unsupported, MessageTooLargeText());
  if (fetched && *fetched == 0) return Fail(ErrorKind::Protocol, std::string(kNoBody));
  // The fetch ended where the server's answers ended the message, or at a refusal or a missing
  // answer. Whole is what the answers ended, unless the message went away meanwhile (moved or
  // deleted by another client: Dovecot then answers NIL or nothing, or refuses with
  // [EXPUNGEISSUED]); what came is then a prefix of it, which stored would be served as the whole
  // message. RFC822.SIZE tells neither: some servers give only an estimate.
  if (fetched || (fetched.error().kind != ErrorKind::Io && !client.Broken())) {
    auto present = StillInFolder(client, uid);
    if (!present) return Fail(present.error());
    if (!*present) {
      log::Warning("UID", uid, "went away while it was fetched in pieces; what came of it is not kept");
      return Fail(ErrorKind::Protocol, std::string(kNoBody));
    }
  }
  if (!fetched && fetched.error().kind == ErrorKind::NotFound) {
    // A piece answered with nothing while the message is there: no answer, which the next pass
    // asks again; what came is not the message.
    log::Warning("UID", uid, "is still in its folder, so it is fetched again later:", fetched.error().message);
    return Fail(ErrorKind::Protocol, std::string(kNoBody));
  }
  if (!fetched) return Fail(fetched.error());
  if (::ftruncate(out.file.fd(), static_cast<off_t>(*fetched)) != 0)
    return Fail(ErrorKind::Io, std::string("cut the message's file: ") + std::strerror(errno));
  if (out.fetched.size && *fetched != *out.fetched.size)
    log::Info("UID", uid, "came whole in", *fetched, "bytes; the server gave its size as", *out.fetched.size);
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
