// Message assembly from the outbox record.
#include "outgoing/assembly.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "outgoing/outbox.h"
#include "store/email_attachment.h"
#include "store/recipient_email.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {

namespace {

// Rebuilds a message from its stored record: body files first, then the encrypted part or
// signature, the headers, the attachments and last the recipients. Recipients come from database
// rows for the regular types and from the stored JSON request for the service types, and they fill
// both the visible headers and the envelope. Errors are returned before the result is handed over,
// so a caller gets no partly built message. An empty path reads as empty content, which lets a
// record lack a text or HTML body.
Result<std::string> ReadWhole(const std::string& path) {
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorKind::Io, "open " + path + ": no such file");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the strings of a JSON array and skips other elements; a value that is not an array, such
// as null for a missing key, gives an empty list.
std::vector<std::string> Strings(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Like Strings, but for objects: [{"email":"a@x"},{"name":"b"}] gives only "a@x".
std::vector<std::string> Emails(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_object() && v.contains("email") && v["email"].is_string()) out.push_back(v["email"].get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> BuildKezApiEncryptedEmailRecipients(const ServiceRecipients& r, bool has_verified,
                                                             mime::Message& m) {
  // The choice is made for all three lists together. With to [a], cc [b] and only a verified, the
  // verified cc list is empty and b is dropped altogether, not taken over from the unverified
  // list.
  const auto& to = has_verified ? r.verified_to : r.to;
  const auto& cc = has_verified ? r.verified_cc : r.cc;
  const auto& bcc = has_verified ? r.verified_bcc : r.bcc;
  if (!to.empty()) m.To = to;
  if (!cc.empty()) m.Cc = cc;
  if (!bcc.empty()) m.Bcc = bcc;
  // The envelope is built from a temporary message holding just the chosen lists, so recipients m
  // may already have had do not slip in.
  return mime::Message{.To = to, .Cc = cc, .Bcc = bcc}.Tolist();
}

Result<AssembledMessage> BuildMailMessage(const store::KezEmail& email, const store::KezEmailMeta& meta,
                                          const store::KezEmailData& data) {
  const std::string prefix = Sprintf("BuildMailMessage[%v]", email.Id);
  auto html = ReadWhole(data.HtmlMessageFileName);
  if (!html) {
    log::Error(prefix, "html part retrieve error", html.error().message);
    return Fail(html.error());
  }
  auto text = ReadWhole(data.PlainTextMessageFileName);
  if (!text) {
    log::Error(prefix, "text part retrieve error", text.error().message);
    return Fail(text.error());
  }
  AssembledMessage out;
  mime::Message& m = out.message;
  // m refers to the message inside out, and this assignment replaces it whole, so it has to come
  // before any field is set.
  m = mime::NewMixedMessage();
  m.Subject = email.Subject;
  m.Body = *html;
  m.TextBody = *text;
  m.BodyContentType = "text/html";
  m.MessageId = email.MessageId;
  m.ReplyToMessageId = email.InReplyToMessageId;

  // Encrypted data takes precedence: when a record names both files, the signature file is not
  // attached.
  if (!data.EncryptedDataFileName.empty()) {
    auto enc = ReadWhole(data.EncryptedDataFileName);
    if (!enc) {
      log::Error(prefix, "encrypted part retrieve error", enc.error().message);
      return Fail(enc.error());
    }
    m.IsEncrypted = true;
    m.EncryptedParts = *enc;
  } else if (!data.SignatureDataFileName.empty()) {
    if (!m.AttachDetachedSignature(data.SignatureDataFileName)) {
      return Fail(ErrorKind::NotFound, "Attachment " + data.SignatureDataFileName + " not found!. Please try again.");
    }
  }
  if (!email.KezMessageId.empty()) m.AdditionalHeaders["KEZ-Message-ID"] = email.KezMessageId;
  if (!data.References.empty()) m.AdditionalHeaders["References"] = data.References;

  db::ListQuery q;
  q.filter = {{"EmailId", db::V(email.Id)}};
  // Sorting by row id gives the attachments the same order each time the message is rebuilt.
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  auto rows = store::GetAllEmailAttachment(q);
  if (rows) {
    for (const auto& a : *rows) {
      // One attachment that cannot be added fails the whole build, so a message does not go out
      // with a file missing.
      if (!m.Attach(a.AttachmentPath, a.FileName, a.XAttachmentId, a.Inline == 1)) {
        log::Error(prefix, "attachment error", a.FileName);
        return Fail(ErrorKind::NotFound, "Attachment " + a.FileName + " not found!. Please try again.");
      }
    }
  }
  m.From = {data.FromPersonalString, data.FromEmailAddress};

  if (meta.EmailType == kTypeRegular || meta.EmailType == kTypeRegularEncrypted) {
    auto recipients = store::GetEmailRecipientsByMessageId(email.MessageId);
    if (!recipients) return Fail(recipients.error());
    for (const auto& r : *recipients) {
      const std::string address = Trim(r.EmailAddress);
      // A draft keeps the names its recipients were given (the renderer encodes them); a send
      // names the addresses only, as it always has.
      const std::string name = Trim(r.EmailUserPersonalString);
      // In a draft, name "Ann" with address "a@x" becomes a formatted entry holding both; when
      // sending, or when the name is empty or equals the address, the entry is just "a@x".
      const std::string entry =
          meta.IsDraft && !name.empty() && name != address ? mime::FormatAddress({name, address}) : address;
      // The header list gets the entry, perhaps with a name, while the envelope gets the bare
      // address. Bcc addresses have to be in the envelope to be delivered to; a row of another
      // type is left out of both.
      if (r.RecipientType == "To") m.To.push_back(entry);
      else if (r.RecipientType == "Cc") m.Cc.push_back(entry);
      else if (r.RecipientType == "Bcc") m.Bcc.push_back(entry);
      else continue;
      out.envelope.push_back(address);
    }
  } else if (meta.EmailType == kTypeKezApiEncrypted || meta.EmailType == kTypeKezApiEncryptedReply) {
    auto raw = ReadWhole(meta.RequestDataFilePath);
    if (!raw) return Fail(raw.error());
    // The last argument turns exceptions off, so malformed text gives a discarded value, tested on
    // the next line. The object test is needed too, since a bare number or array is valid JSON.
    nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(ErrorKind::Parse, "the stored service request is not JSON");
    const bool reply = meta.EmailType == kTypeKezApiEncryptedReply;
    const nlohmann::json msg = j.value("message", nlohmann::json::object());
    // A reply keeps its attachments under a different key. Missing keys fall back to an empty
    // object or array, which simply leaves the loop below nothing to do.
    const nlohmann::json list = msg.value(reply ? "encrypted-attachments" : "attachments", nlohmann::json::array());
    if (list.is_array()) {
      for (const auto& a : list) {
        // Only the first "message2.enc" is used. It travels as the password attachment, and the
        // other entries of this list are not read here.
        if (a.is_object() && a.value("filename", "") == "message2.enc") {
          log::Info(prefix, reply ? "Adding password attachment for reply" : "Adding password attachment");
          mime::Attachment part;
          part.Filename = "message2.enc";
          part.DisplayName = "message2.enc";
          part.Data = a.value("content", "");
          part.XAttachmentId = a.value("identifier", "");
          m.PasswordAttachment = part;
          // Clears the flag that an encrypted data file may have set above, so that the message
          // counts as password-protected only.
          m.IsEncrypted = false;
          m.IsSymmetricEncrypted = true;
          break;
        }
      }
    }
    const nlohmann::json recips = j.value("recipients", nlohmann::json::object());
    const nlohmann::json verified = recips.value("verified", nlohmann::json::object());
    // The two groups differ in shape: plain recipients are objects with an "email" key, verified
    // ones are bare strings.
    ServiceRecipients r{Emails(recips.value("to", nlohmann::json())),
                        Emails(recips.value("cc", nlohmann::json())),
                        Emails(recips.value("bcc", nlohmann::json())),
                        Strings(verified.value("to", nlohmann::json())),
                        Strings(verified.value("cc", nlohmann::json())),
                        Strings(verified.value("bcc", nlohmann::json()))};
    // One verified address in any list is enough to leave out the unverified recipients.
    const bool has_verified = !r.verified_to.empty() || !r.verified_cc.empty() || !r.verified_bcc.empty();
    out.envelope = BuildKezApiEncryptedEmailRecipients(r, has_verified, m);
  }
  return out;
}

}  // namespace kez::outgoing
