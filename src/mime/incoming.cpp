// The GMime parse of incoming messages and the header rules of the download: time sent,
// encoded words, the two readings of the subject, and the sender split.
#include "mime/incoming.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "mime/encoded_word.h"
#include "mime/mail_helpers.h"
#include "util/address_list.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::mime {
namespace {

constexpr std::string_view kNoMessageText = "mime: no message could be read from the text";

void InitGmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  explicit GRef(T* v) : p(v) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// Joins folded lines and trims the value's ends.
std::string Unfold(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return Trim(out);
}

void ReadFields(GMimeObject* obj, HeaderFields* decoded, HeaderFields* raw) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (!h) continue;
    std::string name = Str(g_mime_header_get_name(h));
    std::string written = Unfold(Str(g_mime_header_get_raw_value(h)));
    // One decoder for every header value, whichever view later shows it.
    if (decoded) decoded->emplace_back(name, DecodeHeaderText(written));
    if (raw) raw->emplace_back(std::move(name), std::move(written));
  }
}

std::string MimeType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  return ToLower(Str(g_mime_content_type_get_media_type(ct)) + "/" + Str(g_mime_content_type_get_media_subtype(ct)));
}

std::string Disposition(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  return d ? ToLower(Str(g_mime_content_disposition_get_disposition(d))) : std::string();
}

// Writes what a part holds to `out`: a leaf's content with its transfer encoding undone, an
// attached message whole as it was written. Below zero on a write error.
ssize_t WriteContent(GMimeObject* obj, GMimeStream* out) {
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    return inner ? g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out) : 0;
  }
  GMimeDataWrapper* w = GMIME_IS_PART(obj) ? g_mime_part_get_content(GMIME_PART(obj)) : nullptr;
  return w ? g_mime_data_wrapper_write_to_stream(w, out) : 0;
}

// What a part holds, every byte (a NUL must not cut it short).
std::string DecodedContent(GMimeObject* obj) {
  GRef<GMimeStream> mem(g_mime_stream_mem_new());
  WriteContent(obj, mem.p);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// A text body in UTF-8: converted from its declared charset when iconv knows it, else kept.
std::string TextInUtf8(GMimeObject* obj, std::string content) {
  const char* cs = g_mime_object_get_content_type_parameter(obj, "charset");
  if (!cs || !*cs || EqualsIgnoreCase(cs, "utf-8") || EqualsIgnoreCase(cs, "us-ascii")) return content;
  auto converted = IconvToUtf8(cs, content);
  return converted ? std::move(*converted) : std::move(content);
}

void AppendBody(std::string& body, std::string text) {
  if (body.empty()) body = std::move(text);
  else body += "\n" + text;
}

constexpr std::string_view kArmorSignatureBegin = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view kArmorMessageBegin = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kArmorMessageEnd = "-----END PGP MESSAGE-----";

// The part's role in the protection of the message, read from where it stands: the payload of
// a multipart/encrypted, the password file beside it, the signature of a multipart/signed, or
// a detached signature sent as an armored "signature.asc". Names and quoted text elsewhere
// make no protection.
PartRole RoleOf(GMimeObject* obj, std::string_view parent_type, std::string_view name, const std::string& content) {
  std::string type = MimeType(obj);
  if (parent_type == "multipart/encrypted") {
    if (name == "message2.enc") return PartRole::Password;
    if (type == "application/octet-stream" || type == "application/pgp-encrypted") return PartRole::Encrypted;
  }
  if (type == "application/pgp-signature") return PartRole::Signature;
  if (name == "signature.asc" && Trim(content).starts_with(kArmorSignatureBegin)) return PartRole::Signature;
  return PartRole::Content;
}

}  // namespace

// A part left in its message's file: the parsed message (and through it the file) stays open
// while any of its parts may still be written.
struct PartSource {
  std::shared_ptr<const void> message;
  GMimeObject* object = nullptr;  // owned by `message`
};

namespace {

// Bytes of a part's content as it stands in the message, transfer encoding still applied.
uint64_t EncodedLength(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  GMimeStream* s = w ? g_mime_data_wrapper_get_stream(w) : nullptr;
  gint64 n = s ? g_mime_stream_length(s) : -1;
  return n < 0 ? UINT64_MAX : static_cast<uint64_t>(n);
}

struct Walker {
  IncomingMessage& out;
  // Set for a parse from a file: parts over its limit are left there, held by `message`.
  const FileParseOptions* file = nullptr;
  std::shared_ptr<const void> message;

  IncomingPart MakePart(GMimeObject* obj, std::string name, std::string content) {
    IncomingPart p;
    p.FileName = std::move(name);
    p.ContentType = MimeType(obj);
    ReadFields(obj, &p.Headers, nullptr);
    p.Content = std::move(content);
    return p;
  }

  IncomingPart LeftInFile(GMimeObject* obj, std::string name) {
    IncomingPart p = MakePart(obj, std::move(name), {});
    p.Source = std::make_shared<const PartSource>(PartSource{message, obj});
    return p;
  }

  void Leaf(GMimeObject* obj, bool in_related, std::string_view parent_type) {
    std::string type = MimeType(obj);
    std::string disposition = Disposition(obj);
    if (GMIME_IS_MESSAGE_PART(obj)) {
      // An attached message is kept whole, as it was written.
      const char* fname = g_mime_object_get_content_disposition_parameter(obj, "filename");
      if (!fname) fname = g_mime_object_get_content_type_parameter(obj, "name");
      auto& list = disposition == "inline" ? out.Inlines : out.Attachments;
      if (file) {
        list.push_back(LeftInFile(obj, ShownText(Str(fname))));
        return;
      }
      list.push_back(MakePart(obj, ShownText(Str(fname)), DecodedContent(obj)));
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    std::string name = ShownText(Str(g_mime_part_get_filename(part)));
    bool attachment = disposition == "attachment";
    bool protocol_part = parent_type == "multipart/encrypted" || type == "application/pgp-signature";
    if (!attachment && !protocol_part && name.empty() && (type == "text/plain" || type == "text/html")) {
      std::string text = TextInUtf8(obj, DecodedContent(obj));
      AppendBody(type == "text/plain" ? out.Text : out.Html, std::move(text));
      return;
    }
    bool inline_part = !attachment && (disposition == "inline" || (in_related && g_mime_object_get_content_id(obj)));
    // What may be a signature is always read: telling it and checking it need its text.
    bool maybe_signature = type == "application/pgp-signature" || name == "signature.asc";
    bool left_in_file = file && !maybe_signature && EncodedLength(part) > file->keep_in_file_above;
    auto p = left_in_file ? LeftInFile(obj, std::move(name)) : MakePart(obj, std::move(name), DecodedContent(obj));
    p.Role = RoleOf(obj, parent_type, p.FileName, p.Content);
    (inline_part ? out.Inlines : out.Attachments).push_back(std::move(p));
  }

  void Walk(GMimeObject* obj, bool in_related, std::string_view parent_type, int depth) {
    if (!obj || depth > 64) return;  // deeper nesting is hostile input, not mail
    if (!GMIME_IS_MULTIPART(obj)) {
      Leaf(obj, in_related, parent_type);
      return;
    }
    std::string type = MimeType(obj);
    bool related = type == "multipart/related";
    bool encrypted = type == "multipart/encrypted";
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    if (n == 0 && !g_mime_object_get_content_type_parameter(obj, "boundary")) {
      // Without a boundary nothing divides the content: the parser leaves all of it as the
      // preamble, which is then the one text part of the message.
      const char* prologue = g_mime_multipart_get_prologue(mp);
      if (prologue && *prologue) AppendBody(out.Text, Utf8OrLatin1(prologue));
      return;
    }
    bool payload_seen = false;
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (!child) continue;
      std::string_view child_parent = type;
      if (encrypted) {
        // The version marker of an OpenPGP/MIME message is protocol, not content.
        if (MimeType(child) == "application/pgp-encrypted") continue;
        // One part is the encrypted payload (and the password file may stand beside it); any
        // further part is content of its own.
        const char* fname = GMIME_IS_PART(child) ? g_mime_part_get_filename(GMIME_PART(child)) : nullptr;
        bool password = fname && std::string_view(fname) == "message2.enc";
        if (!password) {
          if (payload_seen) child_parent = "multipart/mixed";
          payload_seen = true;
        }
      }
      Walk(child, related || (in_related && !GMIME_IS_MULTIPART(child)), child_parent, depth + 1);
    }
  }

  // A message whose whole body is one armored OpenPGP message is encrypted inline: that body
  // is its encrypted payload (the text stays as the readable fallback).
  void InlineEncryption(GMimeObject* root) {
    if (!root || GMIME_IS_MULTIPART(root) || !out.Inlines.empty() || !out.Attachments.empty() || !out.Html.empty())
      return;
    if (!IsArmoredMessage(out.Text)) return;
    std::string body = Trim(out.Text);
    IncomingPart p;
    p.FileName = "encrypted.asc";
    p.ContentType = "application/pgp-encrypted";
    p.Content = std::move(body);
    p.Role = PartRole::Encrypted;
    out.Attachments.push_back(std::move(p));
  }
};

// A header block as a plain RFC 5322 reader sees it: fails on a line that is neither a field
// nor a continuation.
Result<HeaderFields> ReadHeaderBlock(std::string_view raw) {
  HeaderFields fields;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? raw.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return Fail(ErrorKind::Parse, "malformed MIME header initial line: " + std::string(line));
      fields.back().second += " " + Trim(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return Fail(ErrorKind::Parse, "malformed MIME header line: " + std::string(line));
    fields.emplace_back(std::string(name), Trim(line.substr(colon + 1)));
  }
  return fields;
}

std::optional<int64_t> ParseRfc5322Date(std::string_view text);

// The platform's free-form date layouts, tried after the RFC 5322 reader.
Result<int64_t> ParseLenientDate(const std::string& text) {
  static const char* const kLayouts[] = {
      "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d",
      "%Y/%m/%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%d.%m.%Y",      "%d %B %Y %H:%M:%S", "%B %d, %Y %H:%M:%S",
      "%B %d, %Y",
  };
  for (const char* layout : kLayouts) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    if (!end) continue;
    std::string_view rest = end;
    if (rest == "Z" || rest == "z") rest = {};
    if (!Trim(rest).empty()) continue;
    return static_cast<int64_t>(::timegm(&tm));
  }
  return Fail(ErrorKind::Parse, "no layout matches " + Quote(text));
}

int64_t ParseDateText(const std::string& text) {
  if (GDateTime* dt = g_mime_utils_header_decode_date(text.c_str())) {
    int64_t secs = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    return secs;
  }
  if (auto own = ParseRfc5322Date(text)) return *own;
  log::Warning("parsing time", Quote(text), "as RFC 5322 failed");
  auto lenient = ParseLenientDate(text);
  if (lenient) return *lenient;
  log::Warning("parsing time", Quote(text), "failed:", lenient.error().Text());
  return kZeroDateUnix;
}

std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// The bytes of a word in a charset nothing converts are read as UTF-8 when valid, else as
// Latin-1, instead of failing the whole header.
WordDecoder MailWordDecoder() {
  WordDecoder d;
  d.charset_reader = [](const std::string& charset, std::string_view bytes) -> Result<std::string> {
    auto r = IconvToUtf8(charset, bytes);
    if (!r && r.error().kind == ErrorKind::Unsupported) return Utf8OrLatin1(bytes);
    return r;
  };
  return d;
}

// The header block of a raw message (up to its first empty line), with lone CRs as line ends.
std::string HeaderBlockOf(std::string_view raw) {
  std::string out;
  bool line_empty = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      if (line_empty) break;
      out += "\r\n";
      line_empty = true;
      continue;
    }
    out += c;
    line_empty = false;
  }
  return out;
}

// A line of the header block ends at LF, CRLF or a lone CR: a lone CR is a line end to every
// reader, so it must not glue one field onto another.
bool NeedsPreparation(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\0') return true;
    if (c == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n')) return true;
    if (c == '\n' && (i + 1 < raw.size() && (raw[i + 1] == '\n' || (raw[i + 1] == '\r' && i + 2 < raw.size() && raw[i + 2] == '\n'))))
      return false;  // the header block ended clean
  }
  return false;
}

// Mends the text as the parser should see it: in the header block every lone CR ends its line
// as CRLF does and NUL bytes are left out (the parser's C strings would end there). A message
// that uses lone CRs throughout (`cr_only`: no LF anywhere) gets CRLF throughout. Fed in pieces
// of any size, it gives what one feed of the whole text gives.
class HeaderPreparer {
 public:
  explicit HeaderPreparer(bool cr_only) : cr_only_(cr_only) {}

  void Feed(std::string_view in, std::string& out) {
    for (size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (pending_cr_) {
        pending_cr_ = false;
        out += "\r\n";
        LineEnded();
        if (c == '\n') continue;
      }
      if (!in_header_ && !cr_only_) {
        out.append(in.substr(i));
        return;
      }
      if (c == '\r') {
        pending_cr_ = true;
        continue;
      }
      if (c == '\n') {
        out += '\n';
        LineEnded();
        continue;
      }
      if (in_header_ && c == '\0') continue;
      out += c;
      line_empty_ = false;
    }
  }
  void Finish(std::string& out) {
    if (pending_cr_) out += "\r\n";
    pending_cr_ = false;
  }

 private:
  void LineEnded() {
    if (line_empty_) in_header_ = false;
    line_empty_ = true;
  }

  bool cr_only_;
  bool in_header_ = true, line_empty_ = true, pending_cr_ = false;
};

std::string PrepareHeaderBlock(std::string_view raw) {
  HeaderPreparer prep(raw.find('\n') == std::string_view::npos);
  std::string out;
  out.reserve(raw.size() + 64);
  prep.Feed(raw, out);
  prep.Finish(out);
  return out;
}

constexpr int64_t kLastYear = 9999;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), for years up to kLastYear.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// RFC 5322 date-time with its obsolete forms, for the dates the parser's reader refuses
// (years before 1970 among them): [day ","] d month yy[yy] hh:mm[:ss] [zone].
std::optional<int64_t> ParseRfc5322Date(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  size_t k = 0;
  if (k < tokens.size() && !tokens[k].empty() && std::isalpha(static_cast<unsigned char>(tokens[k][0]))) ++k;
  if (tokens.size() < k + 4) return std::nullopt;
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  auto day = ParseInt64(tokens[k]);
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (StartsWithIgnoreCase(tokens[k + 1], kMonths[i])) month = i + 1;
  auto year = ParseInt64(tokens[k + 2]);
  // A year past 9999 is no date any reader places (and its seconds would overflow): the text
  // then counts as unreadable, like any other date this reader refuses.
  if (!day || !year || month == 0 || *day < 1 || *day > 31 || *year < 0 || *year > kLastYear) return std::nullopt;
  int64_t y = *year;
  if (tokens[k + 2].size() <= 2) y += y < 50 ? 2000 : 1900;
  else if (tokens[k + 2].size() == 3) y += 1900;
  auto clock = Split(tokens[k + 3], ":");
  if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
  int64_t hms[3] = {0, 0, 0};
  for (size_t i = 0; i < clock.size(); ++i) {
    auto v = ParseInt64(clock[i]);
    if (!v || *v < 0 || *v > (i == 0 ? 23 : 60)) return std::nullopt;
    hms[i] = *v;
  }
  int64_t offset = 0;
  if (tokens.size() > k + 4) {
    const std::string& zone = tokens[k + 4];
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
      auto v = ParseInt64(zone.substr(1));
      if (!v) return std::nullopt;
      offset = (*v / 100 * 60 + *v % 100) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
      static const std::pair<const char*, int> kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                                           {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
      for (const auto& [name, hours] : kZones)
        if (EqualsIgnoreCase(zone, name)) offset = hours * 3600;
    }
  }
  return DaysFromCivil(y, month, static_cast<unsigned>(*day)) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2] - offset;
}

}  // namespace

const std::string& FirstHeader(const HeaderFields& fields, std::string_view name) {
  static const std::string kEmpty;
  for (const auto& [k, v] : fields)
    if (EqualsIgnoreCase(k, name)) return v;
  return kEmpty;
}

namespace {

// The parse of a whole message from `stream`; `file` set for a message in a file.
Result<IncomingMessage> ParseStream(GMimeStream* stream, const FileParseOptions* file) {
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  // The parts' contents stay where they are in the stream instead of being copied.
  g_mime_parser_set_persist_stream(parser.p, TRUE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.p, nullptr);
  if (!message) return Fail(ErrorKind::Parse, std::string(kNoMessageText));
  // The message keeps the stream its parts read from.
  std::shared_ptr<const void> held(message, [](const void* m) { g_object_unref(const_cast<void*>(m)); });
  IncomingMessage out;
  ReadFields(GMIME_OBJECT(message), &out.Headers, &out.RawHeaders);
  GMimeObject* root = g_mime_message_get_mime_part(message);
  if (root) {
    // GMime keeps the Content-* fields of the top level with its body part, not the message.
    HeaderFields decoded, raw_fields;
    ReadFields(root, &decoded, &raw_fields);
    for (size_t i = 0; i < decoded.size(); ++i) {
      if (!FirstHeader(out.Headers, decoded[i].first).empty()) continue;
      out.Headers.push_back(std::move(decoded[i]));
      out.RawHeaders.push_back(std::move(raw_fields[i]));
    }
  }
  Walker walker{out, file, file ? held : nullptr};
  walker.Walk(root, false, "", 0);
  walker.InlineEncryption(root);
  return out;
}

constexpr size_t kCopyPiece = size_t{1} << 20;

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
Result<std::string> ReadAt(int fd, uint64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrorKind::Io, std::string("read message file: ") + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Whether the file holds an LF anywhere.
Result<bool> HasLineFeed(int fd) {
  for (uint64_t at = 0;; at += kCopyPiece) {
    std::string piece = KEZ_TRY(ReadAt(fd, at, kCopyPiece));
    if (piece.find('\n') != std::string::npos) return true;
    if (piece.size() < kCopyPiece) return false;
  }
}

// A copy of the file as an unnamed file in `dir`: `prefix` first, then the content, mended by
// HeaderPreparer when `prepare`.
Result<UnnamedFile> MendedCopy(int fd, std::string_view prefix, bool prepare, const std::filesystem::path& dir) {
  UnnamedFile copy = KEZ_TRY(UnnamedFile::Create(dir));
  std::optional<HeaderPreparer> prep;
  if (prepare) prep.emplace(!KEZ_TRY(HasLineFeed(fd)));
  std::string out(prefix);
  for (uint64_t at = 0;; at += kCopyPiece) {
    std::string piece = KEZ_TRY(ReadAt(fd, at, kCopyPiece));
    if (prep) prep->Feed(piece, out);
    else out += piece;
    const bool last = piece.size() < kCopyPiece;
    if (last && prep) prep->Finish(out);
    KEZ_CHECK(WriteAll(copy.fd(), out, "mended message copy"));
    out.clear();
    if (last) return copy;
  }
}

// The length of the header block at the start of `raw`, its empty line included (all of `raw`
// when it has none). A line ends at LF, CRLF or a lone CR.
size_t HeaderBlockLength(std::string_view raw) {
  bool line_empty = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\r' && c != '\n') {
      line_empty = false;
      continue;
    }
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    if (line_empty) return i + 1;
    line_empty = true;
  }
  return raw.size();
}

Result<IncomingMessage> ParseFileOnce(int fd, const std::filesystem::path& scratch_dir, const FileParseOptions& options) {
  InitGmime();
  std::string head = KEZ_TRY(ReadHeadOfFile(fd));
  UnnamedFile mended;
  if (NeedsPreparation(head)) {
    mended = KEZ_TRY(MendedCopy(fd, {}, true, scratch_dir));
    fd = mended.fd();
  }
  int own = ::dup(fd);
  if (own < 0) return Fail(ErrorKind::Io, std::string("open message file: ") + std::strerror(errno));
  // The stream reads from where the descriptor stands.
  if (::lseek(own, 0, SEEK_SET) != 0) {
    ::close(own);
    return Fail(ErrorKind::Io, std::string("open message file: ") + std::strerror(errno));
  }
  GRef<GMimeStream> stream(g_mime_stream_fs_new(own));
  return ParseStream(stream.p, &options);
}

}  // namespace

Result<IncomingMessage> ParseIncomingMessage(std::string_view raw) {
  InitGmime();
  std::string prepared;
  if (NeedsPreparation(raw)) {
    prepared = PrepareHeaderBlock(raw);
    raw = prepared;
  }
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  return ParseStream(stream.p, nullptr);
}

std::string MessageIdOfHeaders(std::string_view block) {
  auto parsed = ParseIncomingMessage(block);
  return parsed ? CleanMessageId(parsed->GetHeader("Message-ID")) : std::string();
}

Result<IncomingMessage> ReadEnvelopeRetry(std::string_view raw) {
  auto first = ParseIncomingMessage(raw);
  if (first || !isReadPartsError(first.error())) return first;
  // Text that does not start with a header block (a decrypted body, an HTML page) is read
  // once more as the body of a message without header fields.
  std::string again = "\r\n";
  again.append(raw);
  return ParseIncomingMessage(again);
}

Result<IncomingMessage> ReadEnvelopeFromFile(int fd, const std::filesystem::path& scratch_dir,
                                             const FileParseOptions& options) {
  auto first = ParseFileOnce(fd, scratch_dir, options);
  if (first || !isReadPartsError(first.error())) return first;
  UnnamedFile again = KEZ_TRY(MendedCopy(fd, "\r\n", false, scratch_dir));
  return ParseFileOnce(again.fd(), scratch_dir, options);
}

Result<std::string> ReadHeadOfFile(int fd, size_t max) {
  std::string head;
  constexpr size_t kStep = 64 << 10;
  while (head.size() < max) {
    std::string piece = KEZ_TRY(ReadAt(fd, head.size(), std::min(kStep, max - head.size())));
    const bool last = piece.empty();
    head += piece;
    // An empty line ending at the last byte read may be a CR whose LF comes next: read on.
    if (size_t n = HeaderBlockLength(head); n < head.size()) {
      head.resize(n);
      return head;
    }
    if (last) break;
  }
  head.resize(HeaderBlockLength(head));
  return head;
}

Status WritePartFile(const IncomingPart& part, const std::filesystem::path& path, bool durable) {
  if (!part.Source) return WriteFileAtomic(path, part.Content, durable);
  return WriteFileAtomicWith(
      path,
      [&](int fd) -> Status {
        // A pipe stream writes straight through and does not sync on flush.
        GRef<GMimeStream> out(g_mime_stream_pipe_new(fd));
        g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(out.p), FALSE);
        if (WriteContent(part.Source->object, out.p) < 0)
          return Fail(ErrorKind::Io, "write " + path.string() + ": " + std::strerror(errno));
        return Ok();
      },
      durable);
}

bool isReadPartsError(const Error& e) { return e.Text().find(kNoMessageText) != std::string::npos; }

bool IsArmoredMessage(std::string_view text) {
  const std::string body = Trim(text);
  return body.starts_with(kArmorMessageBegin) && body.ends_with(kArmorMessageEnd);
}

int64_t extractEmailTimeSent(std::string_view date, std::string_view received) {
  if (!date.empty()) {
    std::string text(date);
    if (size_t paren = text.find('('); paren != std::string::npos) text = Trim(text.substr(0, paren));
    return ParseDateText(text);
  }
  if (!received.empty()) {
    size_t semi = received.rfind(';');
    std::string_view last = semi == std::string_view::npos ? received : received.substr(semi + 1);
    return ParseDateText(TrimChars(last, " \t\r\n"));
  }
  return 0;
}

std::string DecodeMailHeader(std::string_view text) {
  auto r = MailWordDecoder().DecodeHeader(text);
  if (!r) log::Warning("decode mail header error", r.error().Text());
  return r ? std::move(*r) : std::string(text);
}

std::string DecodeHeaderText(std::string_view raw_value) {
  // Encoded words are ASCII: reading the 8-bit bytes around them first leaves them intact, and
  // a word whose UTF-8 is broken is mended by the second pass.
  return Trim(ShownText(DecodeMailHeader(Utf8OrLatin1(raw_value))));
}

std::string GetEmailSubjectByRegex(std::string_view raw_message) {
  // Only the message's own header block: a "Subject:" further down belongs to an attached
  // message or to the body.
  const std::string block = HeaderBlockOf(raw_message);
  const std::string_view raw = block;
  constexpr std::string_view kTag = "Subject:";
  size_t at = 0;
  while ((at = raw.find(kTag, at)) != std::string_view::npos) {
    size_t start = at + kTag.size();
    size_t p = start;
    while (p < raw.size() && (raw[p] == '\r' || raw[p] == '\n')) ++p;
    if (p >= raw.size()) {
      // Only line breaks follow: a carriage return is the one character the capture may take.
      if (raw.substr(start).find('\r') != std::string_view::npos) return {};
      at = start;
      continue;
    }
    size_t end = raw.find('\n', p);
    return DecodeHeaderText(raw.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
  }
  return {};
}

std::string ExtractEmailSubject(const std::string& parser_subject, std::string_view raw) {
  auto fields = ReadHeaderBlock(HeaderBlockOf(raw));
  if (!fields) {
    log::Warning("read mail header error", fields.error().Text());
    return parser_subject;
  }
  // Read with the same decoder as the parser's subject, so both readings agree on broken words
  // and unknown charsets; the second one matters where the parser lost a field.
  std::string second = DecodeHeaderText(FirstHeader(*fields, "Subject"));
  if (second.empty() && parser_subject.empty()) return GetEmailSubjectByRegex(raw);
  return second.size() > parser_subject.size() ? second : parser_subject;
}

std::vector<MailAddress> ReadAddressList(std::string_view raw_value) {
  std::vector<MailAddress> out;
  for (auto& e : ReadAddressListStructure(Utf8OrLatin1(raw_value))) {
    MailAddress a{DecodeHeaderText(e.name), Trim(ShownText(e.address))};
    if (a.Name.empty() && a.Address.empty()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

MailAddress MessageSender(const IncomingMessage& message) {
  auto list = ReadAddressList(message.GetRawHeader("From"));
  return list.empty() ? MailAddress{} : std::move(list.front());
}

std::string AddressListText(const std::vector<MailAddress>& list) {
  std::vector<std::string> parts;
  for (const auto& a : list) {
    if (a.Address.empty()) continue;
    parts.push_back(a.Name.empty() ? "<" + a.Address + ">" : QuotedString(a.Name) + " <" + a.Address + ">");
  }
  return Join(parts, ", ");
}

}  // namespace kez::mime
