// The sanitised HTML of a message's body file, made once and kept in the store like the list
// previews. A kept body is used only when the file is the one it was made from (same identity,
// under the same sanitiser mark and kind of body), its "cid:" references resolve to the same
// attachment addresses, and it belongs to the same account and user; otherwise the body is
// sanitised again and the kept row replaced. Bodies that were decrypted are never kept.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/body_file_identity.h"
#include "store/email_attachment.h"
#include "util/clock.h"

namespace kez::mailbox {

// Attachment addresses by the content id a "cid:" reference names.
using CidAddresses = std::map<std::string, std::string, std::less<>>;

// The addresses of the attachments that carry a content id, by that id.
CidAddresses CidAddressesOf(const std::vector<store::EmailAttachment>& attachments);

// The body as an opening shows it: the signature block's class renamed (so the message cannot
// style the page's own block), "cid:" references resolved through `cids` on the parsed document,
// everything else as the sanitiser allows.
std::string SanitiseBody(std::string_view body, const CidAddresses& cids);

// Where a shown body comes from: an HTML file, or a text file wrapped as HTML.
struct SafeBodySource {
  std::string path;
  bool html = true;
  std::optional<BodyFileIdentity> identity;  // taken before the file was read
};

// How many sanitised bodies are kept at most; those kept longest ago go first. A body opened
// again after its row went is sanitised again.
inline constexpr size_t kKeptSafeBodies = 1000;

class SafeBodies {
 public:
  explicit SafeBodies(std::shared_ptr<Clock> clock = Clock::System(), size_t keep = kKeptSafeBodies)
      : clock_(std::move(clock)), keep_(keep) {}
  // The source of a body about to be read from `path`: its identity is taken now, before the
  // read, so a file replaced in between is kept under its old identity and seen as changed later.
  SafeBodySource Identify(const std::string& path, bool html) const;
  // The sanitised body read from `source`, with its "cid:" references resolved through `cids`:
  // the kept one when it was made from the same inputs, else what `sanitise` makes now, kept
  // once the file has settled.
  std::string Of(const SafeBodySource& source, int64_t account_id, int64_t kez_user_id, const CidAddresses& cids,
                 const std::function<std::string()>& sanitise);

 private:
  std::shared_ptr<Clock> clock_;
  size_t keep_;
};

}  // namespace kez::mailbox
