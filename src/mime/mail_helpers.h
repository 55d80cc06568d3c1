// Small shared helpers for mail: Message-IDs, References, attachment ids and boundaries,
// conversation subjects, provider keys, character-safe substrings and tokens.
#pragma once
#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::mime {

// "<" + UUID + "_" + unique id + "@" + the part of the address after its last "@" + ">".
std::string GenerateMessageId(std::string_view sender_address);
// The id with every "<", ">" and double quote removed.
std::string CleanMessageId(std::string_view id);
// The References value split at every single blank, each part cleaned.
std::vector<std::string> ReferenceMessageIds(std::string_view references);

// The key under which a message's copies share one content record. Mostly the message's cleaned
// Message-ID itself; a second message that carries the Message-ID of another one still stored
// (a sender reusing it) is kept apart under the Message-ID, ">" and the first 16 characters of
// `facts`, a lower-case hex digest of what the server says of it. A cleaned Message-ID holds no
// ">", so no key of one message can be another's Message-ID.
std::string DistinctContentKey(std::string_view message_id, std::string_view facts);
// What the server says of a copy of a message, as the lower-case hex digest that content records
// keep and that DistinctContentKey takes: its RFC822.SIZE and its envelope's date and subject,
// read in one FETCH with the copy's header block. Two copies of one message say the same where the
// server's sizes are exact; a later version of a draft saved under the same Message-ID, or another
// message whose sender reused it, says otherwise. A server may restate a size from one fetch to the
// next, so facts that agree prove one message and facts that differ prove nothing by themselves
// (mime::IsRowsMessage). Empty where the answer does not hold them (no size, or a header block without
// fields: a message expunged or moved while it was fetched), which proves nothing of the message.
std::string ServerFactsOf(uint64_t size, std::string_view date, std::string_view subject, std::string_view header);
// The Message-ID a content key stands for: what the server's headers carry, for searches and
// the headers of replies.
std::string MessageIdOfContentKey(std::string_view key);
// Whether a message whose headers carry the Message-ID `carried` (as its header or the server's
// envelope gives it) is the message stored under the content key `key`: the two compared whole,
// angle brackets and surrounding blanks aside (a server's HEADER search matches substrings). An
// empty one names no message.
bool CarriesMessageIdOf(std::string_view key, std::string_view carried);

// "ii_" + 9 + "_" + 16 random characters for an inline part, "f_" + 9 otherwise; lower case.
std::string CreateAttachmentId(bool inline_part);
// 33 characters of 0-9, A-X, a-x.
std::string CreateBoundary();
// `count` characters of 0-9, A-X, a-x from the general-purpose generator (not for secrets).
std::string GetRandomString(size_t count);

// The subject without one leading "fwd: ", "r: " or "re: " (any letter case).
std::string GetCleanConversationSubject(std::string_view subject);

// "gmail", "yahoo", "hotmail", "outlook" or "other"; the error "Invalid Email" unless the
// address has exactly one "@".
Result<std::string> GetDomainFromEmailAddress(std::string_view address);

// Substring counted in UTF-8 characters; start and end are cut to the text's length.
std::string MultibyteSubstr(std::string_view text, size_t start, size_t length);

// Index of the first element of `list` equal to `value` and of the same type. A list of
// another element type, or a value that is not there, gives (false, -1).
template <class V, class E>
std::pair<bool, int64_t> InArray(const V& value, const std::vector<E>& list) {
  if constexpr (std::is_same_v<std::decay_t<V>, E> && std::equality_comparable<E>) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == value) return {true, static_cast<int64_t>(i)};
  }
  return {false, -1};
}
template <class V, class L>
std::pair<bool, int64_t> InArray(const V&, const L&) {
  return {false, -1};  // the second argument is not a list
}

// `length` characters of a-z and 0-9 from the secure random source (client tokens); fails only
// when that source does.
Result<std::string> RandStringBytesRmndr(size_t length);

}  // namespace kez::mime
