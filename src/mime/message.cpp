// Rendering of outgoing messages. Header values from outside never carry a line break into the
// header block, long headers are folded, and every body part declares the transfer encoding its
// bytes really have.
#include "mime/message.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "mime/encoded_word.h"
#include "mime/mail_helpers.h"
#include "pgp/keyring.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/address_list.h"
#include "util/text.h"

namespace kez::mime {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// The Subject and file names are written as "=?UTF-8?B?...?=" words.
constexpr WordEncoder kHeaderWords{'B'};
// Longest file name written into a header; longer display names are cut at a character boundary.
constexpr size_t kMaxHeaderFileName = 255;

// Header text with line breaks and other control characters (tab kept) turned into blanks.
std::string HeaderSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out += (c < ' ' && c != '\t') || c == 0x7F ? ' ' : static_cast<char>(c);
  return out;
}

// Folds a header line at blanks so that lines stay near 78 characters where the text allows.
std::string FoldHeader(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": ";
  std::string out;
  size_t col = line.size();
  out = line;
  size_t i = 0;
  bool first = true;
  while (i <= value.size()) {
    size_t sp = value.find(' ', i);
    std::string_view word = value.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
    if (!first && col + 1 + word.size() > 78) {
      out += "\r\n ";
      col = 1;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    first = false;
    if (sp == std::string_view::npos) break;
    i = sp + 1;
  }
  return out + "\r\n";
}

bool HasEightBit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An address entry as it goes into a header, 7-bit: an entry of plain ASCII as it is; one with a
// non-ASCII display name ("Jürgen Bär <b@mail.test>") read as mailboxes and each written with
// its name in encoded words. Text that names no address at all (a draft's unfinished entry) is
// kept as encoded words. Only an address that is itself non-ASCII (RFC 6531) stays 8-bit.
std::string SevenBitAddresses(std::string_view entry) {
  std::string a = HeaderSafe(entry);
  if (!HasEightBit(a)) return a;
  std::vector<std::string> mailboxes;
  for (const auto& e : ReadAddressListStructure(a)) {
    if (e.address.find('@') == std::string::npos) continue;
    mailboxes.push_back(e.name.empty() ? e.address : FormatAddress({e.name, e.address}));
  }
  if (mailboxes.empty()) return Join(kHeaderWords.Words("UTF-8", a), " ");
  return Join(mailboxes, ", ");
}

// An address list joined by "," (no blank); long lists continue on folded lines after a comma.
std::string AddressListHeader(std::string_view name, const std::vector<std::string>& list) {
  std::string out = std::string(name) + ": ";
  size_t col = out.size();
  for (size_t i = 0; i < list.size(); ++i) {
    std::string a = SevenBitAddresses(list[i]);
    if (i > 0) {
      out += ',';
      ++col;
      if (col + a.size() > 78) {
        out += "\r\n ";
        col = 1;
      }
    }
    out += a;
    col += a.size();
  }
  return out + "\r\n";
}

// Every line end as CRLF (bare LF and bare CR alike).
std::string NormalizeCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 40);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += kCrlf;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += kCrlf;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsSevenBit(std::string_view s, size_t max_line) {
  size_t col = 0;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r') {
      col = 0;
      continue;
    }
    if (c >= 0x80 || c == 0) return false;
    if (++col > max_line) return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Text that is already in quoted-printable form: ASCII, lines of at most 76 characters, and
// every "=" an escape or a soft line break.
bool IsQuotedPrintableForm(std::string_view s) {
  if (!IsSevenBit(s, 76)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') continue;
    if (i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') continue;
    if (i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
    return false;
  }
  return true;
}

struct EncodedBody {
  std::string encoding;  // value of Content-Transfer-Encoding
  std::string bytes;
};

// The text alternative. The builders hand it over already quoted-printable; those bytes go out
// unchanged (a signature over them stays valid). Anything else is encoded here.
EncodedBody PrepareTextBody(std::string_view text) {
  if (IsSevenBit(text, 998) && text.find('=') == std::string_view::npos) return {"7bit", NormalizeCrlf(text)};
  if (IsQuotedPrintableForm(text)) return {"quoted-printable", NormalizeCrlf(text)};
  return {"quoted-printable", QuotedPrintableEncode(NormalizeCrlf(text))};
}

// The main body (HTML): as it is when it is 7-bit with short lines, else quoted-printable.
EncodedBody PrepareBody(std::string_view body) {
  if (IsSevenBit(body, 998)) return {"7bit", NormalizeCrlf(body)};
  return {"quoted-printable", QuotedPrintableEncode(NormalizeCrlf(body))};
}

// Standard base64 with a CRLF after every 76th character; the last short line has none.
std::string Base64Body(std::string_view data) {
  std::string b = Base64Encode(data);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2);
  for (size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    if (i + 76 <= b.size()) out += kCrlf;
  }
  return out;
}

// A file name for a header: no control characters, at most 255 bytes, never cut in a character.
std::string CleanFileName(std::string_view name) {
  std::string s = HeaderSafe(name);
  if (s.size() <= kMaxHeaderFileName) return s;
  size_t cut = kMaxHeaderFileName;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// RFC 2231 form of a parameter: charset, empty language, percent-encoded UTF-8.
std::string Rfc2231Param(std::string_view param, std::string_view value) {
  static const char* H = "0123456789ABCDEF";
  std::string out = std::string(param) + "*=UTF-8''";
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (plain) out += static_cast<char>(c);
    else {
      out += '%';
      out += H[c >> 4];
      out += H[c & 15];
    }
  }
  return out;
}

bool PlainParamValue(std::string_view clean) {
  return !NeedsEncoding(clean) && clean.find_first_of("\"\\") == std::string_view::npos;
}

// A file-name parameter: a plain ASCII name as a quoted string, any other in the standard
// parameter form (RFC 2231: charset and percent-encoded UTF-8).
std::string FileNameParam(std::string_view param, std::string_view name) {
  std::string clean = CleanFileName(name);
  if (PlainParamValue(clean)) return std::string(param) + "=\"" + clean + "\"";
  return Rfc2231Param(param, clean);
}

// The Content-Type name parameter, read by mail readers that know no RFC 2231: a plain ASCII
// name quoted, any other as UTF-8 B encoded words inside the quotes (base64 cannot break the
// quoting). A name holding a quote or backslash would be misread by readers that decode the
// words before the quoting, so it takes the RFC 2231 form.
std::string NameParam(std::string_view name) {
  std::string clean = CleanFileName(name);
  if (PlainParamValue(clean)) return "name=\"" + clean + "\"";
  if (clean.find_first_of("\"\\") != std::string::npos) return Rfc2231Param("name", clean);
  return "name=\"" + Join(kHeaderWords.Words("UTF-8", clean), " ") + "\"";
}

std::string EffectiveName(const Attachment& a) { return a.DisplayName.empty() ? a.Filename : a.DisplayName; }

std::string DispositionLine(const Attachment& a, const std::string& name) {
  return std::string("Content-Disposition: ") + (a.Inline ? "inline" : "attachment") +
         "; " + FileNameParam("filename", name) + "\r\n";
}

std::string IdLines(const Attachment& a, bool content_id) {
  if (a.XAttachmentId.empty()) return "";
  std::string id = HeaderSafe(a.XAttachmentId);
  std::string out = "X-Attachment-Id: " + id + "\r\n";
  if (content_id) out += "Content-ID: <" + id + ">\r\n";
  return out;
}

std::string TypeLine(const Attachment& a) {
  if (a.IsSignedAttachment) return "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n";
  std::string type = MediaTypeByFileName(a.Filename);
  if (!type.empty()) return "Content-Type: " + type + "\r\n";
  return "Content-Type: application/octet-stream; " + NameParam(a.DisplayName) + "\r\n";
}

std::string BodyContentType(const Message& m) {
  std::string t = HeaderSafe(m.BodyContentType);
  return t.empty() ? "text/html" : t;
}

std::string CommonHeaders(const Message& m) {
  // A long encoded display name folds between its words.
  std::string out = FoldHeader("From", FormatAddress(m.From));
  std::string date = m.HardcodedSentTime.empty() ? FormatRfc5322Date(std::chrono::system_clock::now())
                                                  : HeaderSafe(m.HardcodedSentTime);
  out += "Date: " + date + "\r\n";
  out += AddressListHeader("To", m.To);
  if (!m.Cc.empty()) out += AddressListHeader("Cc", m.Cc);
  if (m.IsDraft && !m.Bcc.empty()) out += AddressListHeader("Bcc", m.Bcc);
  return out;
}

std::string AdditionalHeaderLines(const Message& m) {
  std::string out;
  for (const auto& [name, value] : m.AdditionalHeaders) {
    // A header name is printable ASCII without blanks or colons; anything else is not written.
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && c > ' ' && c < 0x7F && c != ':';
    if (!ok) continue;
    // Unstructured text from outside: non-ASCII goes as encoded words, so every header is 7-bit.
    std::string safe = HeaderSafe(value);
    out += FoldHeader(name, HasEightBit(safe) ? kHeaderWords.Encode("UTF-8", safe) : safe);
  }
  return out;
}

std::string IdAndSubjectLines(const Message& m) {
  std::string out = "Message-ID: <" + HeaderSafe(m.MessageId) + ">\r\n";
  if (!m.ReplyToMessageId.empty()) out += "In-Reply-To: <" + HeaderSafe(m.ReplyToMessageId) + ">\r\n";
  // Always encoded words, split so none passes 75 characters, one per folded line.
  out += "Subject: " + Join(kHeaderWords.Words("UTF-8", m.Subject), "\r\n ") + "\r\n";
  return out;
}

std::string AlternativeEntity(const Message& m, const std::string& boundary) {
  EncodedBody text = PrepareTextBody(m.TextBody);
  EncodedBody body = PrepareBody(m.Body);
  std::string out = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: " + text.encoding + "\r\n\r\n";
  out += text.bytes;
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: " + BodyContentType(m) + "; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: " + body.encoding + "\r\n\r\n";
  out += body.bytes;
  out += "\r\n--" + boundary + "--";
  return out;
}

std::string EncryptedFrame(Message& m, const std::string& boundary) {
  std::string out = CommonHeaders(m);
  out += IdAndSubjectLines(m);
  out += AdditionalHeaderLines(m);
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/encrypted;\r\n";
  out += " protocol=\"application/pgp-encrypted\";\r\n";
  out += " boundary=" + boundary + "\r\n";
  out += "\r\n";
  out += "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: application/pgp-encrypted\r\n";
  out += "Content-Description: PGP/MIME version identification\r\n";
  out += "\r\n";
  out += "Version: 1\r\n";
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
  out += "Content-Description: OpenPGP encrypted message\r\n";
  out += "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n";
  out += "\r\n";
  std::string normalized = NormalizeCrlf(m.EncryptedParts);
  if (normalized != m.EncryptedParts) m.EncryptedParts = normalized;
  out += m.EncryptedParts;
  return out;
}

std::string MimeBoundary() { return CreateBoundary(); }

}  // namespace

Message NewMixedMessage() {
  Message m;
  m.IsMixed = true;
  return m;
}

Status Message::Attach(const std::string& path, const std::string& display_name, const std::string& attachment_id,
                       bool inline_part) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  Attachment a;
  a.Filename = std::filesystem::path(path).filename().string();
  a.DisplayName = display_name;
  a.Data = std::move(*data);
  a.Inline = inline_part;
  a.XAttachmentId = attachment_id;
  Attachments.push_back(std::move(a));
  return Ok();
}

void Message::AddDetachedSignature(std::string armored) {
  Attachment a;
  a.Filename = a.DisplayName = "signature.asc";
  a.Data = std::move(armored);
  a.IsSignedAttachment = true;
  Attachments.push_back(std::move(a));
}

Status Message::AttachDetachedSignature(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  AddDetachedSignature(std::move(*data));
  return Ok();
}

std::vector<std::string> Message::Tolist() const {
  std::vector<std::string> out = To;
  out.insert(out.end(), Cc.begin(), Cc.end());
  out.insert(out.end(), Bcc.begin(), Bcc.end());
  return out;
}

std::string Message::Bytes() {
  std::string out = CommonHeaders(*this);
  out += AdditionalHeaderLines(*this);
  std::string ids = IdAndSubjectLines(*this);
  out += ids;
  if (!ReplyTo.empty()) out += "Reply-To: " + SevenBitAddresses(ReplyTo) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  if (Attachments.empty()) {
    out += AlternativeEntity(*this, MimeBoundary());
    out += "\r\n";
    return out;
  }
  std::string outer = MimeBoundary();
  std::string inner = MimeBoundary();
  out += "Content-Type: multipart/related; boundary=\"" + outer + "\"\r\n";
  out += "\r\n--" + outer + "\r\n";
  out += AlternativeEntity(*this, inner);
  for (const Attachment& a : Attachments) {
    out += "\r\n\r\n--" + outer + "\r\n";
    out += TypeLine(a);
    out += "Content-Transfer-Encoding: base64\r\n";
    out += IdLines(a, true);
    out += DispositionLine(a, EffectiveName(a));
    out += "\r\n";
    out += Base64Body(a.Data);
  }
  out += "\r\n--" + outer + "--\r\n";
  return out;
}

std::string Message::EncryptedBytes() {
  std::string boundary = MimeBoundary();
  std::string out = EncryptedFrame(*this, boundary);
  out += "\r\n\r\n--" + boundary + "--\r\n";
  return out;
}

std::string Message::SymmetricEncryptedBytes() {
  std::string boundary = MimeBoundary();
  std::string out = EncryptedFrame(*this, boundary);
  if (PasswordAttachment) {
    const Attachment& a = *PasswordAttachment;
    out += "\r\n--" + boundary + "\r\n";
    std::string type = MediaTypeByFileName(a.Filename);
    out += type.empty() ? "Content-Type: application/octet-stream; " + NameParam(a.DisplayName) + "\r\n"
                        : "Content-Type: " + type + "\r\n";
    // The builders put armored text here, which goes out as it is; anything else is base64.
    bool plain = IsSevenBit(a.Data, 998);
    if (!plain) out += "Content-Transfer-Encoding: base64\r\n";
    out += IdLines(a, true);
    out += DispositionLine(a, EffectiveName(a));
    out += "\r\n";
    out += plain ? NormalizeCrlf(a.Data) : Base64Body(a.Data);
  }
  out += "\r\n\r\n--" + boundary + "--\r\n";
  return out;
}

std::string Message::Render() {
  if (IsEncrypted) return EncryptedBytes();
  if (IsSymmetricEncrypted) return SymmetricEncryptedBytes();
  return Bytes();
}

std::string EncryptMessage(const Message& m) {
  std::string c = CreateBoundary();
  EncodedBody body = PrepareBody(m.Body);
  std::string out = "Version: GnuPG v1\r\n";
  out += "Content-Type: multipart/alternative;boundary=\"" + c + "\";\r\n";
  out += "charset: UTF-8\r\n";
  out += "Content-Transfer-Encoding: 7bit\r\n";
  out += "\r\n\r\n--" + c + "\r\n";
  out += "Content-Type: " + BodyContentType(m) + "; charset=utf-8\r\n";
  if (body.encoding != "7bit") out += "Content-Transfer-Encoding: " + body.encoding + "\r\n";
  out += "\r\n";
  out += body.bytes;
  out += "\r\n";
  for (const Attachment& a : m.Attachments) {
    log::ConsoleLine(log::ConsoleStream::kStderr, "attachment.DisplayName " + HeaderSafe(a.DisplayName));
    out += "\r\n\r\n--" + c + "\r\n";
    std::string type = MediaTypeByFileName(a.Filename);
    out += "Content-Type: " + (type.empty() ? std::string("application/octet-stream") : type) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += IdLines(a, a.Inline);
    out += DispositionLine(a, a.DisplayName);
    std::string dn = CleanFileName(a.DisplayName);
    out += "filename: " + dn + "\r\n";
    out += "name: " + dn + "\r\n";
    out += "\r\n";
    out += Base64Body(a.Data);
  }
  out += "\r\n--" + c + "--\r\n";
  return out;
}

Result<std::string> SignMessage(const std::string& raw_body, const std::string& armored_private_key,
                                const std::string& passphrase, const DetachedSigner& signer) {
  log::Info("SignMessage.Exec");
  log::Info("len(rawMessageBody)", raw_body.size());
  auto sig = signer ? signer(armored_private_key, passphrase, raw_body)
                    : pgp::SignCleartextMessageArmored(armored_private_key, passphrase, raw_body);
  if (!sig) return Fail(sig.error());
  log::Info("SignMessage successful.");
  return sig;
}

std::string FormatRfc5322Date(std::chrono::system_clock::time_point when) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

namespace {

bool IsAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '.') {
      if (s[i - 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c) && c < 0x80) return false;  // UTF-8 local parts (RFC 6531) stay as they are
  }
  return true;
}

}  // namespace

std::string FormatAddress(const MailAddress& a) {
  std::string addr = HeaderSafe(a.Address);
  auto at = addr.rfind('@');
  if (at != std::string::npos) {
    std::string local = addr.substr(0, at);
    if (!IsDotAtom(local)) addr = QuotedString(local) + addr.substr(at);
  }
  std::string bracketed = "<" + addr + ">";
  std::string name = HeaderSafe(a.Name);
  if (name.empty()) return bracketed;
  if (!NeedsEncoding(name)) return QuotedString(name) + " " + bracketed;
  bool specials = name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos;
  const WordEncoder& enc = specials ? BEncoding : QEncoding;
  return Join(enc.Words("UTF-8", name), " ") + " " + bracketed;
}

std::string MediaTypeByFileName(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLower(file_name.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"7z", "application/x-7z-compressed"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eml", "message/rfc822"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"ics", "text/calendar; charset=utf-8"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"txt", "text/plain; charset=utf-8"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  for (auto [e, type] : table)
    if (ext == e) return type;
  return "";
}

}  // namespace kez::mime
