// The GMime parse of incoming messages and the header rules of the download: time sent,
// encoded words, the two readings of the subject, and the sender split.
#include "mime/incoming.h"

#include <gmime/gmime.h>

#include <ctime>
#include <mutex>

#include "mime/encoded_word.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::mime {
namespace {

constexpr std::string_view kNoMessageText = "mime: no message could be read from the text";
constexpr std::string_view kUnknownCharsetText = "unknown charset: ";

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
    if (decoded) decoded->emplace_back(name, Trim(Str(g_mime_header_get_value(h))));
    if (raw) raw->emplace_back(std::move(name), Unfold(Str(g_mime_header_get_raw_value(h))));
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

std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return {};
  GRef<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(w, mem.p);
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

struct Walker {
  IncomingMessage& out;

  IncomingPart MakePart(GMimeObject* obj, std::string name, std::string content) {
    IncomingPart p;
    p.FileName = std::move(name);
    p.ContentType = MimeType(obj);
    ReadFields(obj, &p.Headers, nullptr);
    p.Content = std::move(content);
    return p;
  }

  void Leaf(GMimeObject* obj, bool in_related) {
    std::string type = MimeType(obj);
    std::string disposition = Disposition(obj);
    if (GMIME_IS_MESSAGE_PART(obj)) {
      // An attached message is kept whole, as it was written.
      std::string content;
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))) {
        char* s = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
        content = Str(s);
        g_free(s);
      }
      const char* fname = g_mime_object_get_content_disposition_parameter(obj, "filename");
      if (!fname) fname = g_mime_object_get_content_type_parameter(obj, "name");
      auto part = MakePart(obj, Str(fname), std::move(content));
      (disposition == "inline" ? out.Inlines : out.Attachments).push_back(std::move(part));
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    std::string name = Str(g_mime_part_get_filename(part));
    bool attachment = disposition == "attachment";
    if (!attachment && name.empty() && (type == "text/plain" || type == "text/html")) {
      std::string text = TextInUtf8(obj, DecodedContent(part));
      AppendBody(type == "text/plain" ? out.Text : out.Html, std::move(text));
      return;
    }
    bool inline_part = !attachment && (disposition == "inline" || (in_related && g_mime_object_get_content_id(obj)));
    auto p = MakePart(obj, std::move(name), DecodedContent(part));
    (inline_part ? out.Inlines : out.Attachments).push_back(std::move(p));
  }

  void Walk(GMimeObject* obj, bool in_related, int depth) {
    if (!obj || depth > 64) return;  // deeper nesting is hostile input, not mail
    if (!GMIME_IS_MULTIPART(obj)) {
      Leaf(obj, in_related);
      return;
    }
    std::string type = MimeType(obj);
    bool related = type == "multipart/related";
    bool encrypted = type == "multipart/encrypted";
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      // The version marker of an OpenPGP/MIME message is protocol, not content.
      if (encrypted && child && MimeType(child) == "application/pgp-encrypted") continue;
      Walk(child, related || (in_related && !GMIME_IS_MULTIPART(child)), depth + 1);
    }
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

WordDecoder MailWordDecoder() {
  WordDecoder d;
  d.charset_reader = [](const std::string& charset, std::string_view bytes) -> Result<std::string> {
    auto r = IconvToUtf8(charset, bytes);
    if (!r && r.error().kind == ErrorKind::Unsupported)
      return Fail(ErrorKind::Unsupported, std::string(kUnknownCharsetText) + charset);
    return r;
  };
  return d;
}

}  // namespace

const std::string& FirstHeader(const HeaderFields& fields, std::string_view name) {
  static const std::string kEmpty;
  for (const auto& [k, v] : fields)
    if (EqualsIgnoreCase(k, name)) return v;
  return kEmpty;
}

Result<IncomingMessage> ParseIncomingMessage(std::string_view raw) {
  InitGmime();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
  if (!message.p) return Fail(ErrorKind::Parse, std::string(kNoMessageText));
  IncomingMessage out;
  ReadFields(GMIME_OBJECT(message.p), &out.Headers, &out.RawHeaders);
  GMimeObject* root = g_mime_message_get_mime_part(message.p);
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
  Walker{out}.Walk(root, false, 0);
  return out;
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

bool isReadPartsError(const Error& e) { return e.Text().find(kNoMessageText) != std::string::npos; }
bool isUnknownCharSetError(const Error& e) { return e.Text().find("unknown charset") != std::string::npos; }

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

Result<std::string> DecodeMailHeaderForSubject(std::string_view text) {
  auto r = MailWordDecoder().DecodeHeader(text);
  if (!r) {
    log::Warning("decode mail header error", r.error().Text());
    return Fail(r.error());
  }
  return r;
}

std::string DecodeMailHeader(std::string_view text) {
  auto r = DecodeMailHeaderForSubject(text);
  return r ? std::move(*r) : std::string(text);
}

std::string GetEmailSubjectByRegex(std::string_view raw) {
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
    std::string_view capture = raw.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
    return TrimChars(TrimChars(DecodeMailHeader(capture), "\r\n"), " ");
  }
  return {};
}

std::string ExtractEmailSubject(const std::string& parser_subject, std::string_view raw) {
  auto fields = ReadHeaderBlock(raw);
  if (!fields) {
    log::Warning("read mail header error", fields.error().Text());
    return parser_subject;
  }
  auto decoded = DecodeMailHeaderForSubject(FirstHeader(*fields, "Subject"));
  if (!decoded && isUnknownCharSetError(decoded.error())) return parser_subject;
  std::string second = decoded ? std::move(*decoded) : std::string();
  if (second.empty() && parser_subject.empty()) return GetEmailSubjectByRegex(raw);
  return second.size() > parser_subject.size() ? second : parser_subject;
}

std::pair<std::string, std::string> SplitMailAddress(std::string_view text) {
  auto parts = Split(text, "<");
  if (parts.empty()) return {};
  std::string address = Trim(TrimChars(Trim(parts.back()), ">"));
  parts.pop_back();
  std::string name = Trim(Join(parts, "<"));
  if (name.empty()) name = address;
  return {name, address};
}

std::vector<std::string> SplitAddressList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      cur += c;
      cur += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '<') ++angle;
    else if (!quoted && c == '>' && angle > 0) --angle;
    else if (!quoted && angle == 0 && c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace kez::mime
