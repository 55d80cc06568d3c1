// Incoming mail: the GMime parse of a raw message into headers, bodies, inline parts and
// attachments, and the header rules built on it (time sent, subject, encoded words).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/message.h"
#include "util/result.h"

namespace kez::mime {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (any letter case) among the fields, or "".
const std::string& FirstHeader(const HeaderFields& fields, std::string_view name);

// What a part does for the message's protection, as the message's structure says.
enum class PartRole {
  Content,    // an ordinary part
  Encrypted,  // the payload of an OpenPGP/MIME message, or an armored message as the whole body
  Password,   // the password file of a password-protected message
  Signature,  // a detached OpenPGP signature
};

// Where a part parsed from a file stays until it is written out (see ReadEnvelopeFromFile).
struct PartSource;

// One inline part or attachment with its content decoded (transfer encoding removed).
struct IncomingPart {
  std::string FileName;     // as the message gives it, RFC 2047/2231 decoded; may be empty
  std::string ContentType;  // lower-case type/subtype
  HeaderFields Headers;     // the part's own fields, values decoded
  std::string Content;      // empty when the content stayed in the message's file (`Source`)
  std::shared_ptr<const PartSource> Source;
  PartRole Role = PartRole::Content;

  const std::string& Header(std::string_view name) const { return FirstHeader(Headers, name); }
};

// The parser's view of a message ("envelope"): decoded header values, the UTF-8 text and HTML
// bodies, and the other parts in document order.
struct IncomingMessage {
  HeaderFields Headers;     // values unfolded and decoded by DecodeHeaderText
  HeaderFields RawHeaders;  // the same fields as written, unfolded, encoded words kept
  std::string Text;
  std::string Html;
  std::vector<IncomingPart> Inlines;
  std::vector<IncomingPart> Attachments;

  const std::string& GetHeader(std::string_view name) const { return FirstHeader(Headers, name); }
  const std::string& GetRawHeader(std::string_view name) const { return FirstHeader(RawHeaders, name); }
};

// Parses a whole message (or a header block alone). Fails only when no message at all can be
// read; that error satisfies isReadPartsError.
Result<IncomingMessage> ParseIncomingMessage(std::string_view raw);

// The Message-ID a header block names, read as the download reads a message's ("" for none).
std::string MessageIdOfHeaders(std::string_view block);

// The parse, and when the parser finds no header block at the start, one more parse of the
// text as the body of a message without header fields.
Result<IncomingMessage> ReadEnvelopeRetry(std::string_view raw);

// How a parse from a file treats the parts it finds.
struct FileParseOptions {
  // A part whose content (still transfer-encoded) is larger than this stays in the file and is
  // decoded only while WritePartFile writes it; smaller parts, the text and HTML bodies and
  // what may be a signature are read as a parse from memory reads them.
  uint64_t keep_in_file_above = uint64_t{256} << 10;
};

// The parse of ReadEnvelopeRetry over a message in a file (read from its start), without
// holding the message in memory: large parts keep a `Source` in the file instead of `Content`.
// The descriptor is duplicated, so the caller may close it at once. A header block that needs
// mending (lone CRs, NUL bytes) or a text without one is read through a mended copy made as an
// unnamed file in `scratch_dir`.
Result<IncomingMessage> ReadEnvelopeFromFile(int fd, const std::filesystem::path& scratch_dir,
                                             const FileParseOptions& options = {});
// The start of the file up to the end of its header block (at most `max` bytes): what the
// readers of a message's raw header text need of a message kept in a file.
Result<std::string> ReadHeadOfFile(int fd, size_t max = size_t{1} << 20);

// Writes a part's content to `path` through a temporary file (mode 0600), from `Content` or,
// for a part left in its message's file, decoded from there piece by piece.
Status WritePartFile(const IncomingPart& part, const std::filesystem::path& path, bool durable);

// The parser could not read a message from the text at all.
bool isReadPartsError(const Error& e);

// Unix seconds from the Date value, else from the date after the last ";" of the Received
// value; 0 when both are empty; -62135596800 when the date cannot be read.
int64_t extractEmailTimeSent(std::string_view date, std::string_view received);

// Whether a text body is, apart from blanks around it, one armored OpenPGP message: such a
// message is encrypted inline, and its text is what can be shown while it cannot be opened.
bool IsArmoredMessage(std::string_view text);
inline constexpr int64_t kZeroDateUnix = -62135596800;

// Decodes the encoded words of a header value (every charset iconv knows; the bytes of a word in
// a charset nothing converts are read as UTF-8 when valid, else as Latin-1). A word that does not
// decode stays as written.
std::string DecodeMailHeader(std::string_view text);
// A header value as every view shows it: undeclared 8-bit text read as UTF-8 when valid, else
// Latin-1; encoded words decoded; no control characters; blanks trimmed at both ends.
std::string DecodeHeaderText(std::string_view raw_value);
// The first "Subject:" line of the raw text found by pattern, decoded and trimmed.
std::string GetEmailSubjectByRegex(std::string_view raw);
// Of the parser's subject and a second reading of the raw header, the longer one.
std::string ExtractEmailSubject(const std::string& parser_subject, std::string_view raw);

// The mailboxes of an address header value as written (encoded words kept): its structure is
// read first, then the display names are decoded, so an encoded word never yields an address.
// A name is empty when none was written; an address is empty when the text names none.
std::vector<MailAddress> ReadAddressList(std::string_view raw_value);
// The sender: the first mailbox of the message's "From".
MailAddress MessageSender(const IncomingMessage& message);
// The mailboxes that have an address, written back as one address list in which every name is
// a quoted string, for readers that take a list as text.
std::string AddressListText(const std::vector<MailAddress>& list);

}  // namespace kez::mime
