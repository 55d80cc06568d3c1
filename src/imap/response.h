// IMAP server responses: framing of the byte stream into whole responses (lines plus their
// literals) and parsing of one response into values. Neither touches a socket.
#pragma once
#include <cstdint>
#include <functional>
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
  // A literal the framer handed to its literal sink instead of holding it: its length (`text`
  // is then empty).
  uint64_t streamed = 0;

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

// One whole response as the framer hands it out: its lines, with each literal's bytes taken
// out into a buffer of their own (so a message body is never copied again after it arrived).
struct Framed {
  struct Literal {
    size_t at = 0;      // offset in `text` right after the "{n}\r\n" that announced it
    std::string bytes;
    uint64_t streamed = 0;  // length of a literal whose bytes went to the literal sink instead
  };
  std::string text;
  std::vector<Literal> literals;

  // Lines and literals together.
  uint64_t Size() const;
};

// Cuts a byte stream into whole responses. Feed it what arrives, in pieces of any size; Next
// hands out each response once its line and every literal in it are complete. It never looks
// past what it was given, so a byte-at-a-time feed yields the same responses as one feed.
class Framer {
 public:
  // Largest response (lines and literals together) held by default: well above the largest
  // message the program accepts, far below what a hostile server could make us hold.
  static constexpr uint64_t kDefaultMaxResponse = uint64_t{64} << 20;
  // Largest single line between literals.
  static constexpr size_t kMaxLine = size_t{8} << 20;
  // Most room taken ahead for a literal on its announcement alone.
  static constexpr uint64_t kReserveLimit = uint64_t{64} << 20;

  explicit Framer(uint64_t max_response = kDefaultMaxResponse) : max_response_(max_response) {}
  void SetMaxResponse(uint64_t max_response) { max_response_ = max_response; }
  uint64_t MaxResponse() const { return max_response_; }

  // While set, a literal announced longer than `above` bytes is not held: its bytes go to `sink`
  // as they arrive, with the response's text up to it (which names the item it is the value of),
  // its announced length and where the bytes fall in it. An error of the sink is the framer's.
  using LiteralSink =
      std::function<Status(std::string_view head, uint64_t length, uint64_t at, std::string_view bytes)>;
  void StreamLiterals(uint64_t above, LiteralSink sink);
  // Ends StreamLiterals; the rest of a literal being streamed is dropped.
  void HoldLiterals();

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // A complete response, nothing while more bytes are needed, or an error for a line or a
  // response over the limits (the stream is then unusable).
  Result<std::optional<Framed>> Next();
  // Bytes given but not handed out yet.
  size_t Pending() const { return buf_.size() - pos_ + static_cast<size_t>(held_); }
  void Reset();

 private:
  void Compact();

  uint64_t max_response_;
  std::string buf_;          // bytes fed and not yet moved into `cur_`, from `pos_` on
  size_t pos_ = 0;
  size_t search_ = 0;        // how far past `pos_` the current line has been searched
  Framed cur_;               // the response being collected
  uint64_t held_ = 0;        // bytes in `cur_` so far
  uint64_t size_ = 0;        // bytes of `cur_` counted against the limit (announced literals in full)
  uint64_t literal_left_ = 0;
  uint64_t literal_length_ = 0;
  bool literal_streamed_ = false;  // the literal being read goes to `sink_`
  uint64_t stream_above_ = 0;
  LiteralSink sink_;
};

// Parses one whole response as produced by Framer; its literals are moved into the values.
Result<Response> ParseResponse(Framed&& framed);
// Parses one whole response given as it was on the wire (literals inline).
Result<Response> ParseResponse(std::string_view raw);

}  // namespace kez::imap
