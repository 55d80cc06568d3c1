// IMAP server responses: framing of the byte stream into whole responses (lines plus their
// literals) and parsing of one response into values. Neither touches a socket.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez::imap {

// One parsed element: NIL, an atom (flags and section names such as BODY[HEADER] included),
// a number, a string (quoted or literal) or a parenthesised list.
struct Value {
  enum class Kind { Nil, Atom, Number, String, List };
  Kind kind = Kind::Nil;
  std::string text;       // atom, number text or string bytes
  uint64_t number = 0;    // for Number
  std::vector<Value> list;

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsList() const { return kind == Kind::List; }
  bool IsString() const { return kind == Kind::String; }
  bool IsNumber() const { return kind == Kind::Number; }
  bool IsAtom() const { return kind == Kind::Atom; }
  // Atom, number or string as text; NIL and lists give "".
  std::string AsText() const { return kind == Kind::List || kind == Kind::Nil ? std::string() : text; }
  // Atom compared without regard to case.
  bool IsAtom(std::string_view name) const;
};

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;       // tagged responses only
  // Upper-case keyword: "OK", "NO", "BAD", "BYE", "PREAUTH", "CAPABILITY", "LIST", "FETCH",
  // "EXISTS", "SEARCH", "STATUS" ...
  std::string name;
  std::optional<uint32_t> number;  // "* 12 EXISTS"
  // Status responses (and continuations): the bracketed response code and the free text.
  std::string code;                // upper case, e.g. "UIDVALIDITY"
  std::vector<Value> code_args;
  std::string text;
  // Everything after the keyword of a data response, as values.
  std::vector<Value> fields;

  bool IsStatus() const { return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH"; }
};

// Cuts a byte stream into whole responses. Feed it what arrives, in pieces of any size; Next
// hands out each response once its line and every literal in it are complete. It never looks
// past what it was given, so a byte-at-a-time feed yields the same responses as one feed.
class Framer {
 public:
  // Largest single literal and largest response accepted; beyond them the stream is unusable.
  static constexpr uint64_t kMaxLiteral = uint64_t{1} << 30;
  static constexpr size_t kMaxLine = size_t{8} << 20;
  // Most room taken ahead for a literal on its announcement alone.
  static constexpr uint64_t kReserveLimit = uint64_t{64} << 20;

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // A complete response (with its line end), nothing while more bytes are needed, or an error
  // for a line or literal over the limits.
  Result<std::optional<std::string>> Next();
  size_t Pending() const { return buf_.size(); }
  void Reset();

 private:
  std::string buf_;
  size_t scan_ = 0;          // where the current line (after the last literal) starts
  size_t search_ = 0;        // where the search for the line end resumes
  uint64_t literal_left_ = 0;
};

// Parses one whole response as produced by Framer.
Result<Response> ParseResponse(std::string_view raw);

}  // namespace kez::imap
