// The one answer to "is the message at this UID this row's message", and the raw reading of
// header fields it rests on.
#include "mime/message_identity.h"

#include <algorithm>
#include <cctype>

#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "util/text.h"

namespace kez::mime {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The line at `at` (without its line break) and where the next one starts.
std::string_view LineAt(std::string_view text, size_t at, size_t& next) {
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  next = end < text.size() ? end + 1 : end;
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> RawHeaderFields(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  bool in_field = false;  // the last field line began a field of that name
  size_t at = 0;
  while (at < text.size()) {
    size_t next = 0;
    std::string_view line = LineAt(text, at, next);
    at = next;
    if (line.empty()) break;  // the end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_field) out.back().append(line);
      continue;
    }
    const size_t colon = line.find(':');
    in_field = false;
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    if (!EqualFoldAscii(field, name)) continue;
    out.emplace_back(line.substr(colon + 1));
    in_field = true;
  }
  for (auto& value : out) value = Trim(value);
  return out;
}

std::pair<std::string, int64_t> SubjectAndDateOf(std::string_view text) {
  // A whole message is read to the end of its header block, as the pass's BODY[HEADER] holds it:
  // its parts cost nothing here.
  std::string_view header = text;
  for (size_t at = 0; at < text.size();) {
    size_t next = 0;
    if (LineAt(text, at, next).empty()) {
      header = text.substr(0, next);
      break;
    }
    at = next;
  }
  // A header that does not read is read as one without fields, as a pass lists its message.
  auto parsed = ReadEnvelopeRetry(header);
  const IncomingMessage nothing;
  const IncomingMessage& read = parsed ? *parsed : nothing;
  return {ExtractEmailSubject(read.GetHeader("Subject"), header),
          extractEmailTimeSent(read.GetHeader("Date"), read.GetHeader("Received"))};
}

bool IsRowsMessage(const RowMessage& row, const MessageAtUid& seen) {
  if (!row.serial.empty()) {
    for (const auto& serial : RawHeaderFields(seen.header, kServiceSerialHeader)) {
      if (serial == row.serial) return true;
    }
    if (row.carries_serial) return false;
  }
  if (row.made_up) return true;
  bool carries = seen.envelope_message_id && CarriesMessageIdOf(row.key, *seen.envelope_message_id);
  if (!carries) {
    for (const auto& id : RawHeaderFields(seen.header, "Message-ID")) {
      if (CarriesMessageIdOf(row.key, id)) {
        carries = true;
        break;
      }
    }
  }
  if (!carries) return false;
  // Facts that agree are the server's word. Facts that differ prove nothing: they hold the
  // message's RFC822.SIZE, which a server may restate from one fetch to the next (an estimate
  // until it has built the message's MIME form), and the digest cannot be taken apart. The
  // message is then told by the stored one, as for a record that knows no facts, but never taken
  // for merely being the only one carrying the Message-ID: that is how another client's message
  // filed under it would be taken.
  if (!row.facts.empty()) {
    if (seen.facts.empty() || seen.facts == row.facts) return true;
  } else if (seen.carrying <= 1) {
    return true;
  }
  // Of several messages the stored one agrees with alike, none is proved the row's.
  return row.stored && seen.subject_and_date && *row.stored == *seen.subject_and_date && seen.alike <= 1;
}

}  // namespace kez::mime
