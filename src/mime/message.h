// The outgoing message: what the builders fill in, and its three renderings (plain with
// attachments, PGP/MIME, and PGP/MIME with the password part), plus the inner entity that
// PGP/MIME encrypts and the detached signature of signed mail.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez::mime {

struct MailAddress {
  std::string Name;     // display name, may be empty
  std::string Address;  // addr-spec
};

struct Attachment {
  std::string Filename;     // last element of the file's path
  std::string DisplayName;  // the name the recipient sees; may be empty
  std::string Data;
  bool Inline = false;
  bool IsSignedAttachment = false;
  std::string XAttachmentId;
};

struct Message {
  MailAddress From;
  std::vector<std::string> To, Cc, Bcc;
  std::string ReplyTo;
  std::string Subject;
  std::string Body;
  // Plain-text alternative, normally already quoted-printable; signed mail signs these bytes.
  std::string TextBody;
  std::string BodyContentType;
  // In the order added. Two attachments with the same file name are both kept and both sent.
  std::vector<Attachment> Attachments;
  bool IsMixed = false;
  bool IsEncrypted = false;
  bool IsSymmetricEncrypted = false;
  bool IsDraft = false;
  std::string EncryptedParts;  // armored OpenPGP message of both encrypted renderings
  std::optional<Attachment> PasswordAttachment;
  std::map<std::string, std::string> AdditionalHeaders;
  std::string HardcodedSentTime;  // a ready Date value; empty: the time of rendering
  std::string MessageId;          // without angle brackets
  std::string ReplyToMessageId;   // without angle brackets; empty: none

  // Reads the whole file; a read error adds nothing. Whatever its name, it is the user's file:
  // only the two calls below make the detached signature.
  Status Attach(const std::string& path, const std::string& display_name, const std::string& attachment_id,
                bool inline_part);
  // The detached signature of signed mail, carried as "signature.asc": from its armored text,
  // or read from the file the record stored it in.
  void AddDetachedSignature(std::string armored);
  Status AttachDetachedSignature(const std::string& path);

  // To, then Cc, then Bcc: the envelope recipients.
  std::vector<std::string> Tolist() const;

  // The renderings. None fails; the encrypted ones normalise EncryptedParts to CRLF in place.
  std::string Bytes();
  std::string EncryptedBytes();
  std::string SymmetricEncryptedBytes();
  // The rendering the message's flags choose: PGP/MIME, password, or plain.
  std::string Render();
};

// All fields empty, IsMixed set.
Message NewMixedMessage();

// The inner MIME entity that PGP/MIME encrypts: the body and every attachment.
std::string EncryptMessage(const Message& message);

// The signer SignMessage hands the body to: (armored private key, passphrase, body) → armored
// detached signature. Without one, the OpenPGP helper's cleartext signer signs.
using DetachedSigner = std::function<Result<std::string>(const std::string& armored_key, const std::string& passphrase,
                                                          const std::string& body)>;
Result<std::string> SignMessage(const std::string& raw_body, const std::string& armored_private_key,
                                const std::string& passphrase, const DetachedSigner& signer = {});

// Media type by the extension of a file name ("report.PDF" → "application/pdf"); empty when unknown.
std::string MediaTypeByFileName(std::string_view file_name);

// "Sun, 13 Dec 2026 10:59:10 +0100" in the local zone.
std::string FormatRfc5322Date(std::chrono::system_clock::time_point when);

// An RFC 5322 address: the display name quoted or encoded, the local part quoted when needed.
std::string FormatAddress(const MailAddress& address);

}  // namespace kez::mime
