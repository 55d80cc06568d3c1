// multipart/form-data: the boundary from the Content-Type header, then each part's headers and
// bytes up to the next delimiter line.
#include "http/multipart.h"

#include <fstream>

#include "util/text.h"

namespace kez::http {
namespace {

// The boundary parameter of a multipart/form-data content type, quotes removed.
std::string Boundary(const std::string& content_type) {
  if (ToLower(Trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") return {};
  for (auto& param : Split(content_type, ";")) {
    std::string p = Trim(param);
    if (ToLower(p.substr(0, 9)) != "boundary=") continue;
    std::string b = p.substr(9);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
  }
  return {};
}

// A parameter ("name", "filename") of a Content-Disposition value.
std::string DispositionParam(const std::string& value, const std::string& key) {
  for (auto& param : Split(value, ";")) {
    std::string p = Trim(param);
    auto eq = p.find('=');
    if (eq == std::string::npos || ToLower(Trim(p.substr(0, eq))) != key) continue;
    std::string v = Trim(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

// Reads the body in pieces, keeping only what the parser has not consumed yet.
class BodyReader {
 public:
  explicit BodyReader(const Request& req) {
    if (!req.body_file.empty()) file_.open(req.body_file, std::ios::binary);
    else buf_ = req.body;
    from_file_ = !req.body_file.empty();
  }
  bool ok() const { return !from_file_ || file_.is_open(); }
  // Makes at least `n` bytes available from `pos`; false when the body ends first.
  bool Fill(size_t pos, size_t n) {
    while (buf_.size() < pos + n) {
      if (!from_file_ || !file_) return false;
      char chunk[16384];
      file_.read(chunk, sizeof chunk);
      if (file_.gcount() <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(file_.gcount()));
    }
    return true;
  }
  // Position of `what` at or after `pos`, reading on as needed; npos at the end of the body.
  size_t Find(const std::string& what, size_t pos) {
    for (;;) {
      auto at = buf_.find(what, pos);
      if (at != std::string::npos) return at;
      const size_t before = buf_.size();
      if (!Fill(buf_.size(), 1)) return std::string::npos;
      if (before >= what.size()) pos = std::max(pos, before - what.size());
    }
  }
  std::string& buf() { return buf_; }
  // Drops the consumed bytes before `pos`; positions shift down by the amount returned.
  size_t Drop(size_t pos) {
    buf_.erase(0, pos);
    return pos;
  }

 private:
  std::ifstream file_;
  std::string buf_;
  bool from_file_ = false;
};

Error TooLarge(const std::string& name, size_t max_part_bytes) {
  return Error(ErrorKind::Invalid,
               "the part \"" + name + "\" is larger than " + std::to_string(max_part_bytes) + " bytes");
}

}  // namespace

Result<std::vector<MultipartPart>> ReadMultipart(const Request& req, size_t max_part_bytes) {
  const std::string boundary = Boundary(req.Header("Content-Type"));
  if (boundary.empty()) return Fail(ErrorKind::Parse, "request Content-Type isn't multipart/form-data");
  BodyReader in(req);
  if (!in.ok()) return Fail(ErrorKind::Io, "the uploaded body cannot be read");
  const std::string first = "--" + boundary, delimiter = "\r\n--" + boundary;
  size_t pos = in.Find(first, 0);
  if (pos == std::string::npos) return Fail(ErrorKind::Parse, "multipart: NextPart: EOF");
  pos += first.size();
  std::vector<MultipartPart> parts;
  for (;;) {
    if (!in.Fill(pos, 2)) return Fail(ErrorKind::Parse, "multipart: unexpected end of the body");
    if (in.buf().compare(pos, 2, "--") == 0) return parts;  // the closing delimiter
    if (in.buf().compare(pos, 2, "\r\n") != 0) return Fail(ErrorKind::Parse, "multipart: malformed delimiter");
    pos += 2;
    const size_t head_end = in.Find("\r\n\r\n", pos);
    if (head_end == std::string::npos || head_end - pos > 16384) {
      return Fail(ErrorKind::Parse, "multipart: malformed part headers");
    }
    MultipartPart part;
    for (const auto& line : Split(in.buf().substr(pos, head_end - pos), "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ToLower(Trim(line.substr(0, colon))), value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = DispositionParam(value, "name");
        part.filename = DispositionParam(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    pos = head_end + 4;
    pos -= in.Drop(pos);
    // The part's bytes run to the next delimiter; more than the cap is refused while reading.
    // Each search starts where the previous one could not have found the delimiter, so a large
    // part is scanned once, not once per chunk read.
    size_t end, from = pos;
    for (;;) {
      end = in.buf().find(delimiter, from);
      if (end != std::string::npos) break;
      if (in.buf().size() > pos + max_part_bytes + delimiter.size()) return Fail(TooLarge(part.name, max_part_bytes));
      if (in.buf().size() >= delimiter.size()) from = std::max(from, in.buf().size() - delimiter.size() + 1);
      if (!in.Fill(in.buf().size(), 1)) return Fail(ErrorKind::Parse, "multipart: unexpected end of the body");
    }
    if (end - pos > max_part_bytes) return Fail(TooLarge(part.name, max_part_bytes));
    part.data = in.buf().substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace kez::http
