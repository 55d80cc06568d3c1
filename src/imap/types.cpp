// Readers of FETCH data (envelope, body structure, sections), LIST entries and dates.
#include "imap/types.h"

#include <ctime>
#include <type_traits>

#include "imap/mutf7.h"
#include "imap/words.h"
#include "util/text.h"

namespace kez::imap {
namespace {

std::string Lower(const Value& v) { return ToLower(v.AsText()); }

// NIL gives an empty vector, not an error. Every other element must be a list of exactly four
// items, and one malformed address fails the whole list.
Result<std::vector<Address>> ParseAddresses(const Value& v) {
  std::vector<Address> out;
  if (v.IsNil()) return out;
  if (!v.IsList()) return Fail(ErrorKind::Parse, "imap: address list is not a list");
  for (const Value& a : v.list) {
    if (!a.IsList() || a.list.size() != 4) return Fail(ErrorKind::Parse, "imap: malformed address");
    // The wire order is name, source route, mailbox, host, which is also the field order of
    // Address; this positional initialisation depends on the two staying the same.
    Address ad{a.list[0].AsText(), a.list[1].AsText(), a.list[2].AsText(), a.list[3].AsText()};
    // A NIL host marks the start (mailbox = group name) or the end of a group; neither is an address.
    if (a.list[3].IsNil()) continue;
    out.push_back(std::move(ad));
  }
  return out;
}

// Pairs up a flat list of alternating names and values, so ("CHARSET" "utf-8") becomes {"charset",
// "utf-8"}. A last name without a value is dropped, and NIL or any other non-list gives no pairs.
// Names are lower-cased here because FindParam lower-cases only the name it is asked for.
std::vector<std::pair<std::string, std::string>> RawParams(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!v.IsList()) return out;
  for (size_t i = 0; i + 1 < v.list.size(); i += 2) out.emplace_back(ToLower(v.list[i].AsText()), v.list[i + 1].AsText());
  return out;
}

// Accepts the list form ("attachment" ("filename" "a.pdf")) as well as a bare string or atom. NIL
// and an empty list leave the fields as they were, so the disposition stays "".
void ParseDisposition(const Value& v, BodyStructure& b) {
  if (v.IsList() && !v.list.empty()) {
    b.disposition = Lower(v.list[0]);
    if (v.list.size() > 1) b.disposition_params = ResolveParams(RawParams(v.list[1]));
  } else if (v.IsString() || v.IsAtom()) {
    b.disposition = Lower(v);
  }
}

void ParseLanguage(const Value& v, BodyStructure& b) {
  if (v.IsList()) {
    for (const Value& l : v.list) b.language.push_back(l.AsText());
  } else if (!v.IsNil()) {
    b.language.push_back(v.AsText());
  }
}

// A number above 32 bits gives 0 instead of being truncated: 4294967296 reads as 0, as does a
// value that is not a number.
uint32_t Num(const Value& v) { return v.IsNumber() && v.number <= 0xFFFFFFFFull ? static_cast<uint32_t>(v.number) : 0; }

// Recursive reader behind ParseBodyStructure. `depth` grows by one for a multipart child and for
// an enclosed message alike; 50 is still read and 51 fails, which bounds the stack a nested
// response can use.
Result<BodyStructure> ParseBody(const Value& v, int depth) {
  if (depth > 50) return Fail(ErrorKind::Parse, "imap: body structure nested too deeply");
  if (!v.IsList() || v.list.empty()) return Fail(ErrorKind::Parse, "imap: body structure is not a list");
  const auto& l = v.list;
  BodyStructure b;
  // A multipart starts with its children, which are lists, while a single part starts with its
  // type as text; the first element alone decides which form this is.
  if (l[0].IsList()) {
    b.type = "multipart";
    size_t i = 0;
    while (i < l.size() && l[i].IsList()) b.parts.push_back(KEZ_TRY(ParseBody(l[i++], depth + 1)));
    // `i` now stands on the first element that is not a child. The trailing fields have a fixed
    // order and may stop at any point, hence a check before each. With two children, index 2 is
    // the subtype, 3 the parameters, 4 the disposition, 5 the language and 6 the location.
    if (i < l.size()) b.subtype = Lower(l[i++]);
    if (i < l.size()) b.params = ResolveParams(RawParams(l[i++]));
    if (i < l.size()) ParseDisposition(l[i++], b);
    if (i < l.size()) ParseLanguage(l[i++], b);
    if (i < l.size()) b.location = l[i++].AsText();
    return b;
  }
  if (l.size() < 7) return Fail(ErrorKind::Parse, "imap: body part has too few fields");
  b.type = Lower(l[0]);
  b.subtype = Lower(l[1]);
  b.params = ResolveParams(RawParams(l[2]));
  b.id = l[3].AsText();
  b.description = l[4].AsText();
  b.encoding = l[5].AsText();
  b.size = Num(l[6]);
  size_t i = 7;
  // An enclosed message carries its envelope, body structure and line count at 7 to 9. The shape
  // is checked as well as the type, so an answer without these fields is read as a plain part,
  // with index 7 taken as the MD5.
  if (b.type == "message" && (b.subtype == "rfc822" || b.subtype == "global") && l.size() >= 10 && l[7].IsList() && l[8].IsList()) {
    b.envelope = std::make_shared<Envelope>(KEZ_TRY(ParseEnvelope(l[7])));
    b.message = std::make_shared<BodyStructure>(KEZ_TRY(ParseBody(l[8], depth + 1)));
    b.lines = Num(l[9]);
    i = 10;
  } else if (b.type == "text" && l.size() > 7) {
    // Text parts have a line count at 7, which moves the optional fields behind it to start at 8.
    b.lines = Num(l[7]);
    i = 8;
  }
  if (i < l.size()) b.md5 = l[i++].AsText();
  if (i < l.size()) ParseDisposition(l[i++], b);
  if (i < l.size()) ParseLanguage(l[i++], b);
  if (i < l.size()) b.location = l[i++].AsText();
  return b;
}

// The first of several equal names wins. A missing parameter and an empty one both give "".
std::string FindParam(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  std::string n = ToLower(name);
  for (const auto& [k, v] : params)
    if (k == n) return v;
  return "";
}

// The index is the month as `tm_mon` counts it, from 0; both the date reader and the date writer
// rely on this order.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool MailboxInfo::HasAttribute(std::string_view attr) const {
  for (const auto& a : attributes)
    if (EqualsIgnoreCase(a, attr)) return true;
  return false;
}

std::string BodyStructure::Param(std::string_view name) const { return FindParam(params, name); }
std::string BodyStructure::DispositionParam(std::string_view name) const { return FindParam(disposition_params, name); }

std::string BodyStructure::FileName() const {
  std::string n = DispositionParam("filename");
  // An empty "filename" falls back to "name" just as a missing one does.
  if (n.empty()) n = Param("name");
  return DecodeEncodedWords(n);
}

std::string Update::Describe() const {
  switch (kind) {
    case Kind::Mailbox: return Sprintf("mailbox update: %s %d", item, count);
    case Kind::Message: return Sprintf("message update: seq %d uid %d flags (%s)", seq, uid, Join(flags, " "));
    case Kind::Expunge: return Sprintf("expunge update: seq %d", seq);
    case Kind::Status: return Sprintf("status update: %s [%s] %s", status, code, text);
  }
  return "";
}

Result<Envelope> ParseEnvelope(const Value& v) {
  // Elements after the tenth are ignored.
  if (!v.IsList() || v.list.size() < 10) return Fail(ErrorKind::Parse, "imap: malformed envelope");
  const auto& l = v.list;
  Envelope e;
  e.date = l[0].AsText();
  e.subject = l[1].AsText();
  e.from = KEZ_TRY(ParseAddresses(l[2]));
  e.sender = KEZ_TRY(ParseAddresses(l[3]));
  e.reply_to = KEZ_TRY(ParseAddresses(l[4]));
  e.to = KEZ_TRY(ParseAddresses(l[5]));
  e.cc = KEZ_TRY(ParseAddresses(l[6]));
  e.bcc = KEZ_TRY(ParseAddresses(l[7]));
  e.in_reply_to = l[8].AsText();
  e.message_id = l[9].AsText();
  return e;
}

Result<BodyStructure> ParseBodyStructure(const Value& v) { return ParseBody(v, 0); }

namespace {

// Text of a string item, moved out when the response is ours to take apart.
template <class V>
std::string TakeText(V& v) {
  if constexpr (std::is_const_v<V>) {
    return v.AsText();
  } else {
    return v.kind == Value::Kind::List || v.kind == Value::Kind::Nil ? std::string() : std::move(v.text);
  }
}

// Shared body of both ParseFetch overloads. The constness of R carries through `items` and `val`
// to TakeText, which decides between copying and moving. Items with unknown names are skipped, but
// a malformed known one fails the whole message.
template <class R>
Result<FetchMessage> ParseFetchOf(R& r) {
  if (!r.number || r.fields.size() != 1 || !r.fields[0].IsList()) return Fail(ErrorKind::Parse, "imap: malformed FETCH response");
  FetchMessage m;
  m.seq = *r.number;
  auto& items = r.fields[0].list;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    std::string name = ToUpper(items[i].AsText());
    auto& val = items[i + 1];
    if (name == "UID") {
      m.uid = Num(val);
    } else if (name == "FLAGS") {
      if (!val.IsList()) return Fail(ErrorKind::Parse, "imap: FLAGS is not a list");
      std::vector<std::string> flags;
      for (const Value& f : val.list) flags.push_back(f.AsText());
      // Set even for an empty list, so "no flags" can be told from "flags not sent".
      m.flags = std::move(flags);
    } else if (name == "INTERNALDATE") {
      m.internal_date = val.AsText();
      m.internal_time = ParseInternalDate(m.internal_date).value_or(0);
    } else if (name == "RFC822.SIZE") {
      // Kept at 64 bits, unlike the UID, which goes through Num.
      m.size = val.number;
    } else if (name == "ENVELOPE") {
      m.envelope = KEZ_TRY(ParseEnvelope(val));
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      // Without brackets BODY is a structure; BODY[...] is content and is handled further down.
      m.body_structure = KEZ_TRY(ParseBodyStructure(val));
    } else if (name == "RFC822") {
      m.sections[""] = TakeText(val);
    } else if (name == "RFC822.HEADER") {
      m.sections["HEADER"] = TakeText(val);
    } else if (name == "RFC822.TEXT") {
      m.sections["TEXT"] = TakeText(val);
    } else if (name.starts_with("BODY[") || name.starts_with("BINARY[")) {
      auto item = ParseSectionItem(name);
      if (!item) return Fail(ErrorKind::Parse, "imap: malformed section name or origin");
      if (item->origin) m.origins[item->section] = *item->origin;
      // The section still gets its entry in `sections` below, with empty text, so a streamed
      // section has to be recognised by this map.
      if (val.streamed) m.streamed[item->section] = val.streamed;
      m.sections[item->section] = TakeText(val);
    }
  }
  return m;
}

}  // namespace

std::optional<SectionItem> ParseSectionItem(std::string_view item) {
  const std::string name = ToUpper(item);
  if (!name.starts_with("BODY[") && !name.starts_with("BINARY[")) return std::nullopt;
  // First "[" and last "]", so a bracket inside the section name does not end it. In BODY[1.2]<0>
  // they are at 4 and 8, giving the section "1.2" and the rest "<0>".
  size_t open = name.find('[');
  size_t close = name.rfind(']');
  if (close == std::string::npos || close < open) return std::nullopt;
  SectionItem out{name.substr(open + 1, close - open - 1), std::nullopt};
  // A view into `name`, which therefore has to outlive it.
  std::string_view rest = std::string_view(name).substr(close + 1);
  if (rest.empty()) return out;
  // What follows the section is its origin, `<N>`, or `<N.M>` as some servers echo the range
  // asked: N either way. Anything else does not read, and is never taken for no origin (which
  // would make a piece the whole text).
  if (rest.size() < 3 || rest.front() != '<' || rest.back() != '>') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  const size_t dot = rest.find('.');
  // M is checked but not kept: "<0.100>" gives origin 0, while "<0.>" is refused.
  if (dot != std::string_view::npos && !number(rest.substr(dot + 1))) return std::nullopt;
  // Without a dot `dot` is npos, and the substring is then the whole text.
  out.origin = number(rest.substr(0, dot));
  if (!out.origin) return std::nullopt;
  return out;
}

Result<FetchMessage> ParseFetch(const Response& r) { return ParseFetchOf(r); }
// The named parameter is an lvalue of non-const type, so R is Response and the section texts are
// moved.
Result<FetchMessage> ParseFetch(Response&& r) { return ParseFetchOf(r); }

// The fields are the attribute list, the delimiter and the name. A NIL delimiter becomes "", and
// fields after the third are ignored.
Result<MailboxInfo> ParseList(const Response& r) {
  if (r.fields.size() < 3 || !r.fields[0].IsList()) return Fail(ErrorKind::Parse, "imap: malformed LIST response");
  MailboxInfo info;
  for (const Value& a : r.fields[0].list) info.attributes.push_back(a.AsText());
  info.delimiter = r.fields[1].AsText();
  info.wire_name = r.fields[2].AsText();
  auto decoded = DecodeMailboxName(info.wire_name);
  // A name that is not valid modified UTF-7 (some servers send raw UTF-8) is kept as sent.
  info.name = decoded ? *decoded : info.wire_name;
  info.sent_raw = !decoded;
  return info;
}

std::optional<int64_t> ParseInternalDate(std::string_view s) {
  std::string t = Trim(s);
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  char mon[4] = {0};
  char sign = '+';
  // %3c stores no terminator; the zeroed fourth byte of `mon` supplies it. The sign is read apart
  // from the zone digits so that it can be applied at the end, and all eight conversions must
  // succeed.
  if (std::sscanf(t.c_str(), "%d-%3c-%d %d:%d:%d %c%4d", &day, mon, &year, &hh, &mm, &ss, &sign, &zone) != 8) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (EqualsIgnoreCase(mon, kMonths[i])) month = i;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || (sign != '+' && sign != '-')) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm takes the fields as UTC, where mktime would apply the machine's own time zone.
  int64_t t0 = timegm(&tm);
  // The zone is HHMM written as one decimal number: 0530 reads as 530, giving 5 * 3600 + 30 * 60 =
  // 19800 seconds. Zones ahead of UTC are subtracted, so 02:44:25 -0700 becomes 09:44:25 UTC.
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return sign == '+' ? t0 - offset : t0 + offset;
}

// Always written with zone +0000, so 0 gives "01-Jan-1970 00:00:00 +0000", which ParseInternalDate
// reads back as 0.
std::string FormatInternalDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%02d-%s-%04d %02d:%02d:%02d +0000", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kez::imap
