// Whether the message a server holds at a UID is the message a stored row stands for: the one
// answer every road that takes a UID for a row, opens a row's message there, or looks before an
// APPEND gives.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::mime {

// The header field a service-held message carries its serial in.
inline constexpr const char* kServiceSerialHeader = "KEZ-Message-ID";

// Every field of that name in a header block (or a whole message, read to the first empty line),
// each as the server holds it: unfolded (line breaks taken out), neither decoded nor parsed, in
// the order written. A line that is not a field (an mbox "From " line, a stray word) is passed
// over.
std::vector<std::string> RawHeaderFields(std::string_view text, std::string_view name);

// The subject and date a store of the message keeps, read from its header block (or as much of it
// as holds Subject, Date and Received; of a whole message, its header block) as a pass reads them.
std::pair<std::string, int64_t> SubjectAndDateOf(std::string_view text);

// What a stored row knows of its message.
struct RowMessage {
  // The row's content key (its Message-ID, or the Message-ID and what the server said of it).
  std::string key;
  // The key was made up for a message that carried no Message-ID: it names nothing on a server,
  // and only the UID (checked under its numbering) tells the message.
  bool made_up = false;
  // The serial of a service-held message; `carries_serial`: the row's own message carries it in
  // its header (one this program builds to append), so no copy without it is the message.
  std::string serial;
  bool carries_serial = false;
  // What the server said of the message (ServerFactsOf) as the row's record keeps it; empty where
  // the record does not know it (the program's own filings, a store of an earlier version).
  std::string facts;
  // The subject and date of the stored message, where a record that knows no facts is stored.
  std::optional<std::pair<std::string, int64_t>> stored;
};

// What a road read of the message at a UID.
struct MessageAtUid {
  // The Message-ID of the server's ENVELOPE, as the server gave it (rows are keyed by it): the
  // last Message-ID field of the message, raw. None where the road did not ask for it.
  std::optional<std::string> envelope_message_id;
  // The message's header block (or the whole message) as the server holds it; empty where the
  // road did not read it.
  std::string_view header;
  // What the server says of it (ServerFactsOf); empty where the road did not read it.
  std::string facts;
  // Its subject and date as a pass reads them, where read.
  std::optional<std::pair<std::string, int64_t>> subject_and_date;
  // How many of the messages the road met carry the row's Message-ID, this one among them.
  size_t carrying = 1;
  // How many of those carry this one's subject and date too, this one among them.
  size_t alike = 1;
};

// Whether the message read at a UID is the row's message. A serial the message carries decides
// where the row has one. Else its Message-ID, compared whole with the one the row's key stands
// for: the envelope's as the row was keyed, or any Message-ID field of the message taken raw
// (messages carry two, an empty one, encoded words, raw 8-bit bytes; the server's envelope takes
// the last). Then, where the row's record knows what the server said of its message and the road
// read it too, their agreeing proves it; where they differ (a size restated, or another message),
// the message is the row's only where its subject and date are those of the stored message and no
// other message the road met carrying the Message-ID has them too. A record that knows nothing of
// it takes one message carrying its Message-ID; of several, only the one whose subject and date
// are those of its stored message, where no other has them. A made-up Message-ID tells nothing:
// the UID alone does.
bool IsRowsMessage(const RowMessage& row, const MessageAtUid& seen);

}  // namespace kez::mime
