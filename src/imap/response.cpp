// Framing and parsing of IMAP server responses (RFC 3501 section 7 and 9), fed from memory.
#include "imap/response.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace kez::imap {

bool Value::IsAtom(std::string_view name) const { return kind == Kind::Atom && EqualsIgnoreCase(text, name); }

namespace {

// "{123}" or "{123+}" (or "~{123}") right before the line end: the size of the literal that
// follows, or nothing when the line does not announce one.
std::optional<uint64_t> TrailingLiteral(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t i = line.size() - 1;
  if (i > 0 && line[i - 1] == '+') --i;
  size_t digits_end = i;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1]))) --i;
  if (i == digits_end || i == 0 || line[i - 1] != '{') return std::nullopt;
  if (digits_end - i > 12) return uint64_t{~0ull};  // absurd; rejected by the caller
  uint64_t n = 0;
  for (size_t k = i; k < digits_end; ++k) n = n * 10 + static_cast<uint64_t>(line[k] - '0');
  return n;
}

}  // namespace

uint64_t Framed::Size() const {
  uint64_t n = text.size();
  for (const auto& l : literals) n += l.bytes.size();
  return n;
}

void Framer::Reset() {
  buf_.clear();
  pos_ = search_ = 0;
  cur_ = Framed{};
  held_ = size_ = 0;
  literal_left_ = literal_length_ = 0;
  literal_streamed_ = false;
}

void Framer::StreamLiterals(uint64_t above, LiteralSink sink) {
  stream_above_ = above;
  sink_ = std::move(sink);
}

void Framer::HoldLiterals() { sink_ = nullptr; }

void Framer::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 65536 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

Result<std::optional<Framed>> Framer::Next() {
  auto too_large = [this] {
    return Fail(ErrorKind::Protocol, Sprintf("imap: server response larger than %d bytes", max_response_));
  };
  for (;;) {
    if (literal_left_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(buf_.size() - pos_, literal_left_));
      if (!literal_streamed_) {
        cur_.literals.back().bytes.append(buf_, pos_, take);
        held_ += take;
      } else if (sink_ && take > 0) {
        Status st = sink_(cur_.text, literal_length_, literal_length_ - literal_left_, std::string_view(buf_).substr(pos_, take));
        if (!st) return Fail(st.error());
      }
      pos_ += take;
      literal_left_ -= take;
      Compact();
      if (literal_left_ > 0) return std::optional<Framed>();
    }
    size_t nl = buf_.find('\n', pos_ + search_);
    if (nl == std::string::npos) {
      size_t partial = buf_.size() - pos_;
      search_ = partial;
      if (partial > kMaxLine) return Fail(ErrorKind::Protocol, "imap: response line too long");
      if (size_ + partial > max_response_) return too_large();
      Compact();
      return std::optional<Framed>();
    }
    size_t len = nl + 1 - pos_;
    if (len > kMaxLine + 2) return Fail(ErrorKind::Protocol, "imap: response line too long");
    if (size_ + len > max_response_) return too_large();
    std::string_view line(buf_.data() + pos_, nl - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto lit = TrailingLiteral(line);
    if (cur_.text.capacity() < cur_.text.size() + len) {
      // Grown by hand so the lines never take room past the limit (reserve on a string that
      // has room already would at least double it).
      size_t want = std::max(cur_.text.size() + len, cur_.text.capacity() * 2);
      std::string grown;
      grown.reserve(static_cast<size_t>(std::min<uint64_t>(want, max_response_)));
      grown.append(cur_.text);
      cur_.text.swap(grown);
    }
    cur_.text.append(buf_, pos_, len);
    pos_ = nl + 1;
    search_ = 0;
    size_ += len;
    held_ += len;
    if (lit) {
      // The announced size counts at once, so a huge literal is refused before its bytes come.
      // Each literal also costs its bookkeeping, so a flood of empty ones is bounded too.
      // A streamed literal costs only its bookkeeping: its bytes are never held.
      literal_streamed_ = sink_ && *lit > stream_above_;
      uint64_t cost = literal_streamed_ ? sizeof(Framed::Literal) : *lit > max_response_ ? *lit : *lit + sizeof(Framed::Literal);
      if (cost > max_response_ - size_) return too_large();
      literal_left_ = literal_length_ = *lit;
      size_ += cost;
      cur_.literals.push_back({cur_.text.size(), {}, literal_streamed_ ? *lit : 0});
      if (literal_streamed_) continue;
      // Room for the whole literal at once: a message body would otherwise be copied again
      // at every doubling of its buffer while it arrives.
      cur_.literals.back().bytes.reserve(static_cast<size_t>(std::min<uint64_t>(*lit, kReserveLimit)));
      continue;
    }
    Framed out = std::move(cur_);
    cur_ = Framed{};
    held_ = size_ = 0;
    Compact();
    return std::optional<Framed>(std::move(out));
  }
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s, std::vector<Framed::Literal>* literals = nullptr) : s_(s), literals_(literals) {}

  bool AtEnd() const { return p_ >= s_.size() || s_[p_] == '\r' || s_[p_] == '\n'; }
  char Peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  size_t Pos() const { return p_; }
  void SetPos(size_t p) { p_ = p; }

  Status Error(std::string_view what) const {
    return Fail(ErrorKind::Parse, Sprintf("imap: %s at offset %d of response", what, p_));
  }

  void SkipSpaces() {
    while (p_ < s_.size() && s_[p_] == ' ') ++p_;
  }

  // The rest of the line, without its line end.
  std::string Rest() {
    size_t e = p_;
    while (e < s_.size() && s_[e] != '\r' && s_[e] != '\n') ++e;
    std::string r(s_.substr(p_, e - p_));
    p_ = e;
    return r;
  }

  // An atom: up to a blank, a parenthesis, a quote or the line end; a "[" opens a section
  // whose blanks and parentheses belong to the atom until its "]". A "]" outside a section
  // ends the atom (it closes a response code).
  Result<std::string> Atom() {
    size_t start = p_;
    int depth = 0;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '\r' || c == '\n') break;
      if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == ']' || c == '{')) break;
      if (c == '[') ++depth;
      if (c == ']') --depth;
      ++p_;
    }
    if (depth != 0) return Fail(ErrorKind::Parse, "imap: unterminated section in atom");
    if (p_ == start) return Fail(ErrorKind::Parse, Sprintf("imap: unexpected %q at offset %d of response", std::string(1, Peek()), p_));
    return std::string(s_.substr(start, p_ - start));
  }

  Result<std::string> Quoted() {
    ++p_;  // opening quote
    std::string out;
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') break;
      if (c == '\\') {
        if (p_ >= s_.size()) break;
        c = s_[p_++];
      }
      out += c;
    }
    return Fail(ErrorKind::Parse, "imap: unterminated quoted string");
  }

  Result<std::string> Literal() {
    if (Peek() == '~') ++p_;
    ++p_;  // "{"
    uint64_t n = 0;
    size_t digits = 0;
    while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      n = n * 10 + static_cast<uint64_t>(s_[p_++] - '0');
      if (++digits > 12) return Fail(ErrorKind::Parse, "imap: literal size too large");
    }
    if (digits == 0) return Fail(ErrorKind::Parse, "imap: literal without a size");
    if (Peek() == '+') ++p_;
    if (Peek() != '}') return Fail(ErrorKind::Parse, "imap: bad literal announcement");
    ++p_;
    if (Peek() == '\r') ++p_;
    if (Peek() != '\n') return Fail(ErrorKind::Parse, "imap: literal announcement not at line end");
    ++p_;
    if (literals_) {
      // The framer kept the bytes apart: hand its buffer on instead of copying it.
      // Literals are in the order of their places, so a response of very many stays quick.
      auto it = std::lower_bound(literals_->begin(), literals_->end(), p_,
                                 [](const Framed::Literal& l, size_t at) { return l.at < at; });
      if (it == literals_->end() || it->at != p_ || (it->streamed ? it->streamed : it->bytes.size()) != n)
        return Fail(ErrorKind::Parse, "imap: literal not where announced");
      streamed_ = it->streamed;
      return std::move(it->bytes);
    }
    if (s_.size() - p_ < n) return Fail(ErrorKind::Parse, "imap: literal shorter than announced");
    std::string out(s_.substr(p_, static_cast<size_t>(n)));
    p_ += static_cast<size_t>(n);
    return out;
  }

  Result<Value> ReadValue(int depth = 0) {
    if (depth > 64) return Fail(ErrorKind::Parse, "imap: lists nested too deeply");
    Value v;
    char c = Peek();
    if (c == '(') {
      ++p_;
      v.kind = Value::Kind::List;
      for (;;) {
        SkipSpaces();
        if (Peek() == ')') {
          ++p_;
          return v;
        }
        if (AtEnd()) return Fail(ErrorKind::Parse, "imap: unterminated list");
        v.list.push_back(KEZ_TRY(ReadValue(depth + 1)));
      }
    }
    if (c == '"') {
      v.kind = Value::Kind::String;
      v.text = KEZ_TRY(Quoted());
      return v;
    }
    if (c == '{' || (c == '~' && p_ + 1 < s_.size() && s_[p_ + 1] == '{')) {
      v.kind = Value::Kind::String;
      streamed_ = 0;
      v.text = KEZ_TRY(Literal());
      v.streamed = streamed_;
      return v;
    }
    v.text = KEZ_TRY(Atom());
    if (EqualsIgnoreCase(v.text, "NIL")) {
      v.kind = Value::Kind::Nil;
      v.text.clear();
      return v;
    }
    v.kind = Value::Kind::Atom;
    if (v.text.size() <= 19 && std::all_of(v.text.begin(), v.text.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      uint64_t n = 0;
      for (char ch : v.text) n = n * 10 + static_cast<uint64_t>(ch - '0');
      v.kind = Value::Kind::Number;
      v.number = n;
    }
    return v;
  }

  // Values separated by blanks up to the line end.
  Result<std::vector<Value>> Values() {
    std::vector<Value> out;
    for (;;) {
      SkipSpaces();
      if (AtEnd()) return out;
      out.push_back(KEZ_TRY(ReadValue()));
    }
  }

  // resp-text: an optional "[CODE args]" and the free text.
  void RespText(Response& r) {
    SkipSpaces();
    if (Peek() == '[') {
      size_t save = p_;
      ++p_;
      auto code = Atom();
      bool ok = code.has_value();
      if (ok) {
        r.code = ToUpper(*code);
        while (ok) {
          SkipSpaces();
          if (Peek() == ']') {
            ++p_;
            break;
          }
          if (AtEnd()) {
            ok = false;
            break;
          }
          auto v = ReadValue();
          if (!v) ok = false;
          else r.code_args.push_back(std::move(*v));
        }
      }
      if (!ok) {
        // An unusual code: keep its bracketed text as its only argument.
        p_ = save + 1;
        size_t close = s_.find(']', p_);
        size_t eol = s_.find_first_of("\r\n", p_);
        r.code_args.clear();
        if (close != std::string_view::npos && close < eol) {
          std::string inner(s_.substr(p_, close - p_));
          size_t sp = inner.find(' ');
          r.code = ToUpper(inner.substr(0, sp));
          if (sp != std::string::npos) {
            Value raw;
            raw.kind = Value::Kind::Atom;
            raw.text = inner.substr(sp + 1);
            r.code_args.push_back(std::move(raw));
          }
          p_ = close + 1;
        } else {
          r.code.clear();
          p_ = save;
        }
      }
      SkipSpaces();
    }
    r.text = Rest();
  }

 private:
  std::string_view s_;
  std::vector<Framed::Literal>* literals_;
  size_t p_ = 0;
  uint64_t streamed_ = 0;  // of the literal just read
};

bool IsStatusName(std::string_view n) {
  return n == "OK" || n == "NO" || n == "BAD" || n == "BYE" || n == "PREAUTH";
}

Result<Response> Parse(Parser p) {
  Response r;
  if (p.Peek() == '+') {
    r.kind = Response::Kind::Continuation;
    p.SetPos(1);
    p.RespText(r);
    return r;
  }
  if (p.Peek() == '*') {
    r.kind = Response::Kind::Untagged;
    p.SetPos(1);
    if (p.Peek() != ' ') KEZ_CHECK(p.Error("missing blank after \"*\""));
    p.SkipSpaces();
  } else {
    r.kind = Response::Kind::Tagged;
    auto tag = p.Atom();
    if (!tag) return Fail(tag.error());
    r.tag = *tag;
    if (p.Peek() != ' ') KEZ_CHECK(p.Error("missing blank after the tag"));
    p.SkipSpaces();
  }
  auto first = p.Atom();
  if (!first) return Fail(first.error());
  std::string word = *first;
  if (r.kind == Response::Kind::Untagged && !word.empty() &&
      std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    if (word.size() > 10) KEZ_CHECK(p.Error("message number too large"));
    uint64_t n = std::stoull(word);
    if (n > 0xFFFFFFFFull) KEZ_CHECK(p.Error("message number too large"));
    r.number = static_cast<uint32_t>(n);
    p.SkipSpaces();
    auto name = p.Atom();
    if (!name) return Fail(name.error());
    word = *name;
  }
  r.name = ToUpper(word);
  if (r.kind == Response::Kind::Tagged && r.name != "OK" && r.name != "NO" && r.name != "BAD")
    return Fail(ErrorKind::Parse, "imap: tagged response without OK, NO or BAD");
  if (IsStatusName(r.name) && !r.number) {
    p.RespText(r);
    return r;
  }
  size_t start = p.Pos();
  auto values = p.Values();
  if (values) {
    r.fields = std::move(*values);
    return r;
  }
  static const char* kStrict[] = {"FETCH", "LIST", "LSUB", "SEARCH", "STATUS", "FLAGS", "CAPABILITY", "EXISTS", "RECENT", "EXPUNGE"};
  for (const char* s : kStrict)
    if (r.name == s) return Fail(values.error());
  // A response this client does not use: keep its text rather than fail the connection.
  p.SetPos(start);
  p.SkipSpaces();
  r.text = p.Rest();
  return r;
}

}  // namespace

Result<Response> ParseResponse(std::string_view raw) { return Parse(Parser(raw)); }

Result<Response> ParseResponse(Framed&& framed) { return Parse(Parser(framed.text, &framed.literals)); }

}  // namespace kez::imap
