// What the IMAP client hands its callers: mailboxes, message data of FETCH (envelope, body
// structure, sections) and the unsolicited updates a watcher receives.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imap/response.h"

namespace kez::imap {

// One entry of LIST: the decoded (UTF-8) name, the name as the server spells it, the
// hierarchy delimiter ("" when the server has none) and the attributes as sent ("\Noselect",
// "\HasChildren", the special-use ones "\Sent", "\Drafts", "\Trash", "\Junk", "\All",
// "\Archive", "\Flagged").
struct MailboxInfo {
  std::string name;
  std::string wire_name;
  // The server's spelling is not valid modified UTF-7 (raw UTF-8, a bare "&"): `name` is it as
  // sent, and goes back so.
  bool sent_raw = false;
  std::string delimiter;
  std::vector<std::string> attributes;

  bool HasAttribute(std::string_view attr) const;  // ignores case
  bool Selectable() const { return !HasAttribute("\\Noselect") && !HasAttribute("\\NonExistent"); }
};

// The server's first personal namespace (RFC 2342): the prefix the user's own mailboxes are
// named below ("INBOX." on servers that keep them under the inbox, "" on most) and its
// hierarchy delimiter ("" when the server did not say). Both decoded to UTF-8.
struct Namespace {
  std::string prefix;
  std::string delimiter;

  bool operator==(const Namespace&) const = default;
};

// What SELECT or EXAMINE reports about the mailbox it opened.
struct MailboxStatus {
  std::string name;
  bool read_only = false;
  uint32_t messages = 0;      // EXISTS
  uint32_t recent = 0;
  uint32_t unseen = 0;        // first unseen sequence number, 0 when not sent
  uint32_t uid_next = 0;
  uint32_t uid_validity = 0;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
};

struct Address {
  std::string name;     // display name, raw (may hold RFC 2047 words)
  std::string adl;      // source route, obsolete
  std::string mailbox;
  std::string host;
  // "mailbox@host", or just the mailbox when the host is missing.
  std::string Email() const { return host.empty() ? mailbox : mailbox + "@" + host; }
};

struct Envelope {
  std::string date, subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::string in_reply_to, message_id;
};

struct BodyStructure {
  std::string type, subtype;   // lower case, e.g. "text", "plain"; "multipart", "mixed"
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case
  std::string id, description, encoding;
  uint32_t size = 0, lines = 0;
  std::string md5;
  std::string disposition;     // lower case: "attachment", "inline" or ""
  std::vector<std::pair<std::string, std::string>> disposition_params;
  std::vector<std::string> language;
  std::string location;
  std::vector<BodyStructure> parts;        // multipart children
  std::shared_ptr<Envelope> envelope;      // message/rfc822 only
  std::shared_ptr<BodyStructure> message;  // message/rfc822 only: the enclosed body

  bool IsMultipart() const { return type == "multipart"; }
  // A parameter of the content type or of the disposition, with RFC 2231 continuations and
  // charsets resolved; "" when missing.
  std::string Param(std::string_view name) const;
  std::string DispositionParam(std::string_view name) const;
  // The part's file name in UTF-8: the disposition's "filename", else the type's "name",
  // with RFC 2231 and RFC 2047 encodings decoded.
  std::string FileName() const;
  // Visits this part and every part below it with its section path ("1", "1.2"; "" for the
  // top of a single-part message); stops when the visitor returns false.
  template <class F>
  bool Walk(F&& visit, const std::string& path = "") const;
};

// One FETCH response. Items the server did not send stay empty.
struct FetchMessage {
  uint32_t seq = 0;
  uint32_t uid = 0;
  std::optional<std::vector<std::string>> flags;
  std::string internal_date;      // as sent: "17-Jul-1996 02:44:25 -0700"
  int64_t internal_time = 0;      // the same in Unix seconds, 0 when unreadable
  std::optional<uint64_t> size;   // RFC822.SIZE
  std::optional<Envelope> envelope;
  std::optional<BodyStructure> body_structure;
  // Sections by their name inside the brackets in upper case: "" for BODY[] (and RFC822),
  // "HEADER", "TEXT", "1.2", "HEADER.FIELDS (SUBJECT)".
  std::map<std::string, std::string> sections;
  // Of a partial answer ("BODY[]<8388608>"): where its bytes start in the section, by section.
  std::map<std::string, uint64_t> origins;
  // Sections whose bytes went to the framer's literal sink (their text above is empty): their
  // lengths.
  std::map<std::string, uint64_t> streamed;

  const std::string* Section(const std::string& name) const {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
  }
};

// Something the server said outside a command's own answers.
struct Update {
  enum class Kind { Mailbox, Message, Expunge, Status };
  Kind kind = Kind::Status;
  // Mailbox: the new count for "EXISTS" or "RECENT".
  std::string item;
  uint32_t count = 0;
  // Message: an unsolicited FETCH; Expunge: the removed sequence number.
  uint32_t seq = 0;
  uint32_t uid = 0;
  std::vector<std::string> flags;
  // Status: "OK", "NO", "BAD" or "BYE" with its code and text.
  std::string status, code, text;

  std::string Describe() const;
};

// Readers of the typed forms above from parsed values.
Result<Envelope> ParseEnvelope(const Value& v);
Result<BodyStructure> ParseBodyStructure(const Value& v);
Result<FetchMessage> ParseFetch(const Response& r);
// The same, moving the section bytes (message bodies) out of `r` instead of copying them.
Result<FetchMessage> ParseFetch(Response&& r);
Result<MailboxInfo> ParseList(const Response& r);
// A section item of a FETCH answer ("BODY[1.2]<0>", any case): its section name in upper case
// and the origin of a partial answer (N of `<N>` or `<N.M>`); nothing when it is not one, also
// when what follows the section is not an origin that reads.
struct SectionItem {
  std::string section;
  std::optional<uint64_t> origin;
};
std::optional<SectionItem> ParseSectionItem(std::string_view item);
// Unix seconds of an INTERNALDATE text; nothing when it does not read.
std::optional<int64_t> ParseInternalDate(std::string_view s);
// INTERNALDATE text of Unix seconds in UTC ("02-Jan-2006 15:04:05 +0000").
std::string FormatInternalDate(int64_t unix_seconds);

template <class F>
bool BodyStructure::Walk(F&& visit, const std::string& path) const {
  if (!visit(*this, path)) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string child = path.empty() ? std::to_string(i + 1) : path + "." + std::to_string(i + 1);
    if (!parts[i].Walk(visit, child)) return false;
  }
  return true;
}

}  // namespace kez::imap
