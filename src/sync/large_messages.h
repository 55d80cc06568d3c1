// Messages too large to be held whole: fetched alone, in pieces, into an unnamed file, and
// parsed from there, so that their parts reach their files without the message passing through
// memory. Larger still, they are refused with a reason the message view shows.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imap/client.h"
#include "mime/incoming.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/result.h"

namespace kez::sync {

struct LargeMessageOptions {
  // A body larger than this is never asked for in a batch with others.
  uint64_t fetch_alone_above = uint64_t{8} << 20;
  // Bytes asked for by each partial FETCH of a message fetched alone.
  uint64_t piece = uint64_t{8} << 20;
  // The largest message downloaded at all.
  uint64_t largest = uint64_t{1} << 30;
  mime::FileParseOptions parse;
  // A message whose fetch into a file failed while its server answered waits this long before a
  // pass asks for it again, twice as long after each further failure, at most `retry_cap`.
  std::chrono::seconds retry_first = std::chrono::minutes(5);
  std::chrono::seconds retry_cap = std::chrono::hours(12);
  std::shared_ptr<kez::Clock> clock = kez::Clock::System();
};
void SetLargeMessageOptions(const LargeMessageOptions& options);
LargeMessageOptions GetLargeMessageOptions();

// How a message of `size` bytes (its RFC822.SIZE) comes: in a batch (also alone, as one
// response, when it is the only one asked for), alone into a file, or not at all. A message too
// large for one response of `max_response` bytes always comes into a file.
enum class BodyRoad { Whole, Alone, TooLarge };
BodyRoad RoadFor(uint64_t size, uint64_t max_response);

// How every refusal of a message too large to download begins.
inline constexpr std::string_view kMessageTooLarge = "the message is larger than ";
// The refusal: "the message is larger than 1024 MiB and cannot be downloaded".
std::string MessageTooLargeText();

// A message fetched into a file.
struct SpooledMessage {
  imap::FetchMessage fetched;  // UID and FLAGS; the text is in `file`, not among the sections
  UnnamedFile file;
};
// Fetches message `uid` of the selected folder (flags, size and envelope, then its whole text in
// pieces, or whole where the server answers it whole) into an unnamed file of the mail folder, whole when the
// server's answers end it (its RFC822.SIZE may be an estimate). Fails when it turns out larger
// than the largest allowed, and with kNoBody (body_store.h) when the server sends no text for it,
// answers a piece in its middle with nothing, or it went away while it was fetched.
Result<SpooledMessage> FetchIntoFile(imap::Client& client, uint32_t uid);

// A large message of a folder, under the UIDVALIDITY its UID was read with.
struct LargeMessageKey {
  int64_t account_id = 0;
  int64_t folder_id = 0;
  uint32_t uid_validity = 0;
  uint32_t uid = 0;
  auto operator<=>(const LargeMessageKey&) const = default;
};
// How long a pass still leaves a large message whose fetch failed before asking for it again
// (none: it is asked now). An opening asks at once whatever this says. Kept in memory only: after
// a restart the first pass asks again, and the pauses grow anew.
std::optional<std::chrono::seconds> LargeMessagePauseLeft(const LargeMessageKey& key);
// A fetch of the message failed while its server answered: the pause before a pass asks again
// doubles. Fetched, the message needs no pause.
void NoteLargeMessageFailed(const LargeMessageKey& key);
void NoteLargeMessageFetched(const LargeMessageKey& key);

// A spooled message read: its header block (for the readers of raw header text) and the parse. A
// parse that could not write its copy of the message fails with an error IsNotWritten recognises.
struct ReadSpooled {
  std::string head;
  Result<mime::IncomingMessage> parsed = Fail(ErrorKind::Parse, "not read");
};
ReadSpooled ReadSpooledMessage(const SpooledMessage& message);

}  // namespace kez::sync
