// Methods of the service records.
#include "service/api_records.h"

#include "util/encoding.h"

namespace kez::service {

std::string model::KezUser::FullName() const {
  if (!FirstName.empty() || !LastName.empty()) return FirstName + " " + LastName;
  return PrimaryEmailAddress;
}

namespace {

bool AnyVerified(const request::EncryptedEmailVerifiedRecipients& v) {
  auto filled = [](const std::optional<std::vector<std::string>>& l) { return l && !l->empty(); };
  return filled(v.To) || filled(v.Cc) || filled(v.Bcc);
}

// Standard alphabet, length a multiple of four, at most two "=" and only at the end; line
// breaks are ignored as the usual decoders do.
bool IsStrictStdBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  size_t pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '=') {
      ++pads;
      continue;
    }
    if (pads) return false;
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
    if (!ok) return false;
  }
  return pads <= 2;
}

}  // namespace

bool request::EncryptedEmail::HasVerifiedRecipient() const { return AnyVerified(Recipients.Verified); }
bool request::EncryptedEmailReply::HasVerifiedRecipient() const { return AnyVerified(Recipients.Verified); }

std::string request::EncryptedEmailAttachment::Base64DecodedContent() const {
  std::string compact;
  compact.reserve(Content.size());
  for (char ch : Content) {
    if (ch != '\r' && ch != '\n') compact += ch;
  }
  if (!IsStrictStdBase64(compact)) return {};
  auto decoded = Base64Decode(compact);
  return decoded ? *decoded : std::string();
}

}  // namespace kez::service
