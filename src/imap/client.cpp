// The IMAP client: command writing (quoting, literals, LITERAL+), reading to the tagged
// answer, unsolicited updates, authentication, mailbox and message commands, IDLE.
#include "imap/client.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "imap/mutf7.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::imap {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool Quotable(std::string_view s) {
  if (s.size() > 1024) return false;
  for (unsigned char c : s)
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  return true;
}

// A flag or keyword as an atom; anything that would change the command is refused.
Result<std::string> FlagAtom(std::string_view f) {
  if (f.empty()) return Fail(ErrorKind::Invalid, "imap: empty flag");
  for (unsigned char c : f)
    if (c <= 0x20 || c >= 0x7F || c == '(' || c == ')' || c == '{' || c == '"' || c == '%' || c == ']' || c == '*')
      return Fail(ErrorKind::Invalid, Sprintf("imap: invalid flag %q", std::string(f)));
  return std::string(f);
}

Result<std::string> FlagList(const std::vector<std::string>& flags) {
  std::vector<std::string> atoms;
  for (const auto& f : flags) atoms.push_back(KEZ_TRY(FlagAtom(f)));
  return "(" + Join(atoms, " ") + ")";
}

std::string ServerText(const Response& r) {
  if (!r.text.empty()) return r.text;
  return "imap: the server answered " + r.name;
}

// Messages over this size are APPENDed with a synchronising literal.
constexpr size_t kAppendAskFirst = 64 * 1024;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The UIDs of a uid-set as the server wrote it, in its order ("5:3" counts down); none when it
// does not read or names more than `most` UIDs (no answer to a copy of `most` messages does).
std::optional<std::vector<uint32_t>> UidsInOrder(std::string_view text, uint64_t most) {
  auto number = [](std::string_view t) -> std::optional<uint32_t> {
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const uint64_t n = std::stoull(std::string(t));
    if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(n);
  };
  std::vector<uint32_t> out;
  for (const auto& part : Split(std::string(text), ",")) {
    const size_t colon = part.find(':');
    auto from = number(std::string_view(part).substr(0, colon));
    auto to = colon == std::string::npos ? from : number(std::string_view(part).substr(colon + 1));
    if (!from || !to) return std::nullopt;
    const uint64_t span = (*from <= *to ? *to - *from : *from - *to) + uint64_t{1};
    if (out.size() + span > most) return std::nullopt;
    for (uint64_t i = 0; i < span; ++i) out.push_back(*from <= *to ? *from + i : *from - i);
  }
  return out;
}

// Reads a COPYUID response code into `named`: the source set's UIDs paired in order with the
// target set's. A code whose sets do not pair up says nothing usable and is left out.
void NoteCopyUids(const Response& r, uint64_t copied, CopyUids* named) {
  if (!named || r.code != "COPYUID" || r.code_args.size() != 3 || !r.code_args[0].IsNumber()) return;
  const uint64_t validity = r.code_args[0].number;
  if (validity == 0 || validity > 0xFFFFFFFFull) return;
  auto source = UidsInOrder(r.code_args[1].AsText(), copied);
  auto target = UidsInOrder(r.code_args[2].AsText(), copied);
  if (!source || !target || source->size() != target->size() || source->empty()) return;
  named->uid_validity = static_cast<uint32_t>(validity);
  named->target_of.clear();
  for (size_t i = 0; i < source->size(); ++i) named->target_of[(*source)[i]] = (*target)[i];
}

}  // namespace

// ---- SeqSet ----

SeqSet::SeqSet(std::initializer_list<uint32_t> nums) {
  for (uint32_t n : nums) Add(n);
}

SeqSet& SeqSet::AddRange(uint32_t from, uint32_t to) {
  if (from > to) std::swap(from, to);
  if (from == 0) from = 1;  // 0 is no message number
  if (to == 0) return *this;
  ranges_.emplace_back(from, to);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : ranges_) {
    if (!merged.empty() && static_cast<uint64_t>(merged.back().second) + 1 >= r.first) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  return *this;
}

uint64_t SeqSet::Count() const {
  uint64_t n = 0;
  for (const auto& [a, b] : ranges_) n += static_cast<uint64_t>(b) - a + 1;
  return n;
}

std::string SeqSet::String() const {
  std::string out;
  for (const auto& [a, b] : ranges_) {
    if (!out.empty()) out += ',';
    out += std::to_string(a);
    if (b != a) out += ":" + std::to_string(b);
  }
  return out;
}

// ---- SearchCriteria ----

SearchCriteria& SearchCriteria::Key(std::string_view k) {
  parts_.push_back({false, std::string(k)});
  return *this;
}

SearchCriteria& SearchCriteria::Since(int year, int month, int day) {
  if (month < 1 || month > 12) month = 1;
  return Key(Sprintf("SINCE %d-%s-%d", day, kMonths[month - 1], year));
}

SearchCriteria& SearchCriteria::Since(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Since(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

SearchCriteria& SearchCriteria::Header(std::string_view field, std::string_view value) {
  Key("HEADER");
  parts_.push_back({true, std::string(field)});
  parts_.push_back({true, std::string(value)});
  return *this;
}

SearchCriteria& SearchCriteria::Uid(const SeqSet& uids) { return Key("UID " + uids.String()); }

namespace {

bool EightBit(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    for (unsigned char c : t)
      if (c >= 0x80) return true;
  return false;
}

}  // namespace

std::string SearchCriteria::String() const {
  if (parts_.empty()) return "ALL";
  std::vector<std::string> words;
  std::vector<std::string> texts;
  for (const auto& p : parts_) texts.push_back(p.value);
  if (EightBit(texts)) words.push_back("CHARSET UTF-8");
  for (const auto& p : parts_) words.push_back(p.text ? QuotedString(p.value) : p.value);
  return Join(words, " ");
}

// ---- Client ----

Client::Client(std::unique_ptr<net::Stream> stream, const ClientOptions& options)
    : stream_(std::move(stream)), framer_(options.max_response_bytes) {
  if (stream_) host_ = stream_->Host();
}

Client::~Client() {
  DetachUpdates();
  if (stream_) stream_->Close();
}

Result<std::unique_ptr<Client>> Client::Dial(const std::string& host, uint16_t port, const net::DialOptions& opts,
                                             const ClientOptions& options) {
  auto stream = KEZ_TRY(net::Stream::Connect(host, port, opts));
  auto client = KEZ_TRY(Open(std::move(stream), options));
  client->port_ = port;
  client->server_key_ = client->host_ + ":" + std::to_string(port) + "\n";
  return client;
}

namespace {

// The mailbox names each server and login listed that are not valid modified UTF-7 (servers that
// send raw UTF-8, or a bare "&"): such a name reaches its mailbox only as the server spelt it,
// whichever of the login's connections listed it. One the server lists validly again is encoded.
class RawMailboxNames {
 public:
  void Note(const std::string& server, const MailboxInfo& box) {
    std::lock_guard lk(mu_);
    if (box.sent_raw) {
      names_[server].insert(box.name);
    } else if (auto it = names_.find(server); it != names_.end()) {
      it->second.erase(box.name);
    }
  }
  bool Has(const std::string& server, std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = names_.find(server);
    return it != names_.end() && it->second.contains(name);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string, std::less<>>> names_;
};

RawMailboxNames& RawNames() {
  static RawMailboxNames names;
  return names;
}

}  // namespace

void Client::NoteListed(const MailboxInfo& box) { RawNames().Note(server_key_, box); }

Result<std::unique_ptr<Client>> Client::Open(std::unique_ptr<net::Stream> stream, const ClientOptions& options) {
  if (!stream) return Fail(ErrorKind::Invalid, "imap: no connection");
  std::unique_ptr<Client> c(new Client(std::move(stream), options));
  KEZ_CHECK(c->ReadGreeting());
  return c;
}

bool Client::IsTls() const { return stream_ && stream_->IsTls(); }

std::optional<MailboxStatus> Client::Selected() const {
  std::lock_guard lk(selected_mu_);
  return selected_;
}

Status Client::ReadGreeting() {
  auto r = ReadResponse();
  if (!r) return Fail(r.error());
  if (r->kind != Response::Kind::Untagged || !r->IsStatus()) return Fault(Error(ErrorKind::Protocol, "imap: the server sent no greeting"));
  if (r->code == "CAPABILITY") NoteCapabilities(r->code_args);
  if (r->name == "PREAUTH") {
    state_ = State::Authenticated;
  } else if (r->name == "BYE") {
    return Fault(Error(ErrorKind::Network, "imap: the server refused the connection: " + r->text));
  } else if (r->name != "OK") {
    return Fault(Error(ErrorKind::Protocol, "imap: unexpected greeting: " + r->name));
  }
  return Ok();
}

Status Client::Fault(Error e) {
  broken_ = true;
  return Fail(std::move(e));
}

std::string Client::NextTag() { return "K" + std::to_string(++tag_counter_); }

void Client::NoteCapabilities(const std::vector<Value>& values) {
  std::set<std::string> caps;
  for (const auto& v : values) caps.insert(ToUpper(v.AsText()));
  caps_ = std::move(caps);
}

Result<Response> Client::ReadResponse() {
  if (broken_ && (!stream_ || !stream_->IsOpen())) return Fail(ErrorKind::Network, "imap: connection is closed");
  for (;;) {
    auto next = framer_.Next();
    if (!next) return Fail(Fault(next.error()).error());
    if (*next) {
      auto r = ParseResponse(std::move(**next));
      if (!r) return Fail(Fault(r.error()).error());
      return r;
    }
    char buf[65536];
    auto got = stream_->ReadSome(buf, sizeof buf);
    if (!got) return Fail(Fault(got.error()).error());
    if (*got == 0) return Fail(Fault(Error(ErrorKind::Network, "imap: connection closed by the server")).error());
    framer_.Feed(std::string_view(buf, *got));
  }
}

Status Client::Send(std::string_view bytes) {
  if (broken_ || !stream_ || !stream_->IsOpen()) return Fail(ErrorKind::Network, "imap: connection is not usable");
  auto st = stream_->WriteAll(bytes);
  if (!st) return Fault(st.error());
  return Ok();
}

Result<Client::Arg> Client::MailboxArg(std::string_view name) {
  if (!EqualsIgnoreCase(name, "INBOX") && RawNames().Has(server_key_, name)) return Arg{Arg::Kind::String, std::string(name)};
  std::string wire = EqualsIgnoreCase(name, "INBOX") ? std::string("INBOX") : KEZ_TRY(EncodeMailboxName(name));
  return Arg{Arg::Kind::String, std::move(wire)};
}

Status Client::WriteCommand(const std::string& tag, const std::vector<Arg>& args, const UntaggedHandler& handler,
                            std::optional<Response>& early) {
  std::string out = tag;
  for (const auto& a : args) {
    out += ' ';
    if (a.kind == Arg::Kind::Raw) {
      out += a.text;
      continue;
    }
    if (a.kind == Arg::Kind::String && Quotable(a.text)) {
      out += QuotedString(a.text);
      continue;
    }
    // A large message to APPEND waits for the server's go-ahead whatever it offers: a server that
    // refuses it for its size or a full mailbox can say so before it is uploaded.
    const bool ask_first = args.front().kind == Arg::Kind::Raw && args.front().text == "APPEND" &&
                           a.text.size() > kAppendAskFirst;
    bool plus = !ask_first && caps_ &&
                (caps_->count("LITERAL+") || (caps_->count("LITERAL-") && a.text.size() <= 4096));
    out += "{" + std::to_string(a.text.size()) + (plus ? "+}\r\n" : "}\r\n");
    if (!plus) {
      KEZ_CHECK(Send(out));
      out.clear();
      for (;;) {
        auto r = ReadResponse();
        if (!r) return Fail(r.error());
        if (r->kind == Response::Kind::Continuation) break;
        if (r->kind == Response::Kind::Tagged) {
          if (r->tag != tag) return Fault(Error(ErrorKind::Protocol, "imap: answer to an unknown command " + r->tag));
          early = std::move(*r);
          return Ok();
        }
        if (!handler || !handler(*r)) HandleUnsolicited(*r);
      }
    }
    out += a.text;
  }
  out += "\r\n";
  return Send(out);
}

Result<Response> Client::Await(std::span<const std::string> tags, const UntaggedHandler& handler) {
  for (;;) {
    auto r = ReadResponse();
    if (!r) return Fail(r.error());
    switch (r->kind) {
      case Response::Kind::Untagged:
        if (!handler || !handler(*r)) HandleUnsolicited(*r);
        break;
      case Response::Kind::Continuation:
        return Fail(Fault(Error(ErrorKind::Protocol, "imap: unexpected continuation request")).error());
      case Response::Kind::Tagged:
        if (std::find(tags.begin(), tags.end(), r->tag) == tags.end())
          return Fail(Fault(Error(ErrorKind::Protocol, "imap: answer to an unknown command " + r->tag)).error());
        return r;
    }
  }
}

Result<Response> Client::Run(const std::vector<Arg>& args, const UntaggedHandler& handler, ErrorKind failure) {
  std::string tag = NextTag();
  std::optional<Response> early;
  KEZ_CHECK(WriteCommand(tag, args, handler, early));
  Response r = early ? std::move(*early) : KEZ_TRY(Await({&tag, 1}, handler));
  if (r.code == "CAPABILITY") NoteCapabilities(r.code_args);
  if (r.name != "OK") return Fail(failure, ServerText(r));
  return r;
}

void Client::Deliver(Update u) {
  std::shared_ptr<UpdateQueue> q;
  {
    std::lock_guard lk(updates_mu_);
    q = updates_;
  }
  if (!q) return;
  if (holding_updates_) {
    held_updates_.push_back(std::move(u));
    return;
  }
  // While idling the watcher's loop drains the queue beside us, so waiting is safe. During any
  // other command the thread that would drain it may be the one waiting for this command: a full
  // queue already holds notices that make the watcher look again, so this one is dropped.
  if (idling_.load()) q->Push(std::move(u));
  else if (!q->TryPush(std::move(u))) log::Debug("[imap]", host_, "update dropped: the watcher queue is full");
}

void Client::HandOverHeldUpdates() {
  if (held_updates_.empty()) return;
  std::vector<Update> held;
  held.swap(held_updates_);
  std::shared_ptr<UpdateQueue> q;
  {
    std::lock_guard lk(updates_mu_);
    q = updates_;
  }
  if (q) q->PushAll(std::move(held));
}

void Client::HandleUnsolicited(Response& r) {
  if (r.IsStatus() && !r.number) {
    if (r.code == "CAPABILITY") NoteCapabilities(r.code_args);
    if (r.name == "BYE") {
      broken_ = true;
      state_ = State::Logout;
    }
    if (r.code == "ALERT") log::Warning("[imap]", host_, "server alert:", r.text);
    Update u;
    u.kind = Update::Kind::Status;
    u.status = r.name;
    u.code = r.code;
    u.text = r.text;
    Deliver(std::move(u));
    return;
  }
  if (r.name == "CAPABILITY") {
    NoteCapabilities(r.fields);
    return;
  }
  if (!r.number) return;
  if (r.name == "EXISTS" || r.name == "RECENT") {
    {
      std::lock_guard lk(selected_mu_);
      if (selected_) (r.name == "EXISTS" ? selected_->messages : selected_->recent) = *r.number;
    }
    Update u;
    u.kind = Update::Kind::Mailbox;
    u.item = r.name;
    u.count = *r.number;
    Deliver(std::move(u));
  } else if (r.name == "EXPUNGE") {
    {
      std::lock_guard lk(selected_mu_);
      if (selected_ && selected_->messages > 0) --selected_->messages;
    }
    Update u;
    u.kind = Update::Kind::Expunge;
    u.seq = *r.number;
    Deliver(std::move(u));
  } else if (r.name == "FETCH") {
    auto m = ParseFetch(r);
    if (!m) return;
    Update u;
    u.kind = Update::Kind::Message;
    u.seq = m->seq;
    u.uid = m->uid;
    if (m->flags) u.flags = *m->flags;
    Deliver(std::move(u));
  }
}

void Client::AttachUpdates(std::shared_ptr<UpdateQueue> queue) {
  std::shared_ptr<UpdateQueue> replaced;
  {
    std::lock_guard lk(updates_mu_);
    if (updates_ != queue) replaced = std::exchange(updates_, std::move(queue));
  }
  // Closed and let go after the lock, as in DetachUpdates.
  if (replaced) replaced->Close();
}

void Client::DetachUpdates() {
  std::shared_ptr<UpdateQueue> q;
  {
    std::lock_guard lk(updates_mu_);
    q = std::move(updates_);
    updates_.reset();
  }
  if (q) q->Close();
}

Result<std::set<std::string>> Client::Capabilities() {
  if (!caps_) KEZ_CHECK(Capability());
  if (!caps_) return Fail(ErrorKind::Protocol, "imap: the server did not list its capabilities");
  return *caps_;
}

Result<bool> Client::Supports(std::string_view cap) {
  auto caps = KEZ_TRY(Capabilities());
  return caps.count(ToUpper(cap)) > 0;
}

Status Client::Capability() {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "CAPABILITY"}}, nullptr));
  return Ok();
}

Status Client::Noop() {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "NOOP"}}, nullptr));
  return Ok();
}

Status Client::StartTls(const net::TlsOptions& opts) {
  if (IsTls()) return Fail(ErrorKind::Invalid, "imap: the connection already uses TLS");
  KEZ_CHECK(Run({{Arg::Kind::Raw, "STARTTLS"}}, nullptr, ErrorKind::Tls));
  if (framer_.Pending() > 0) return Fault(Error(ErrorKind::Protocol, "imap: the server sent data before the TLS handshake"));
  auto st = stream_->StartTls(opts);
  if (!st) return Fault(st.error());
  caps_.reset();  // what was said in the clear no longer counts
  return Ok();
}

Status Client::Login(std::string_view user, std::string_view password) {
  if (LoggedIn()) return Fail(ErrorKind::Invalid, "imap: already logged in");
  if (caps_ && caps_->count("LOGINDISABLED")) return Fail(ErrorKind::Auth, "imap: the server refuses LOGIN on this connection");
  auto r = Run({{Arg::Kind::Raw, "LOGIN"}, {Arg::Kind::String, std::string(user)}, {Arg::Kind::String, std::string(password)}}, nullptr,
               ErrorKind::Auth);
  if (!r) return Fail(r.error());
  if (r->code != "CAPABILITY") caps_.reset();
  state_ = State::Authenticated;
  server_key_ = host_ + ":" + std::to_string(port_) + "\n" + std::string(user);
  return Ok();
}

Status Client::Authenticate(std::string_view mechanism, std::optional<std::string> initial, const SaslStep& step) {
  if (LoggedIn()) return Fail(ErrorKind::Invalid, "imap: already logged in");
  for (char c : mechanism)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return Fail(ErrorKind::Invalid, "imap: invalid SASL mechanism name");
  bool sasl_ir = false;
  if (initial) sasl_ir = KEZ_TRY(Supports("SASL-IR"));
  std::string tag = NextTag();
  std::string cmd = tag + " AUTHENTICATE " + std::string(mechanism);
  if (initial && sasl_ir) cmd += " " + (initial->empty() ? std::string("=") : Base64Encode(*initial));
  KEZ_CHECK(Send(cmd + "\r\n"));
  bool initial_pending = initial && !sasl_ir;
  std::optional<Error> step_error;
  for (;;) {
    auto r = ReadResponse();
    if (!r) return Fail(r.error());
    if (r->kind == Response::Kind::Untagged) {
      HandleUnsolicited(*r);
      continue;
    }
    if (r->kind == Response::Kind::Continuation) {
      if (initial_pending) {
        KEZ_CHECK(Send(Base64Encode(*initial) + "\r\n"));
        initial_pending = false;
        continue;
      }
      auto decoded = Base64Decode(Trim(r->text));
      std::string challenge = decoded ? *decoded : r->text;
      auto answer = step ? step(challenge) : Result<std::string>(std::string());
      if (!answer) {
        step_error = answer.error();
        KEZ_CHECK(Send("*\r\n"));  // cancels the exchange; the server answers BAD
      } else {
        KEZ_CHECK(Send(Base64Encode(*answer) + "\r\n"));
      }
      continue;
    }
    if (r->tag != tag) return Fault(Error(ErrorKind::Protocol, "imap: answer to an unknown command " + r->tag));
    if (r->code == "CAPABILITY") NoteCapabilities(r->code_args);
    if (r->name != "OK") {
      if (step_error) return Fail(*step_error);
      return Fail(ErrorKind::Auth, ServerText(*r));
    }
    if (r->code != "CAPABILITY") caps_.reset();
    state_ = State::Authenticated;
    return Ok();
  }
}

Status Client::AuthenticateXoauth2(std::string_view user, std::string_view access_token) {
  std::string ir = "user=" + std::string(user) + "\x01" + "auth=Bearer " + std::string(access_token) + "\x01\x01";
  // A challenge carries the server's error details; the answer is an empty line, after which
  // the server sends its NO.
  KEZ_CHECK(Authenticate("XOAUTH2", ir, [](std::string_view) -> Result<std::string> { return std::string(); }));
  server_key_ = host_ + ":" + std::to_string(port_) + "\n" + std::string(user);
  return Ok();
}

Status Client::Logout() {
  Status result = Ok();
  if (stream_ && stream_->IsOpen() && !broken_) {
    auto r = Run({{Arg::Kind::Raw, "LOGOUT"}}, [](Response& resp) { return resp.name == "BYE"; });
    if (!r) result = Fail(r.error());
  }
  Close();
  return result;
}

void Client::Close() {
  if (stream_) stream_->Close();
  state_ = State::Logout;
  broken_ = true;
}

void Client::Interrupt() {
  broken_ = true;
  if (stream_) stream_->Interrupt();
}

Result<std::vector<MailboxInfo>> Client::List(std::string_view reference, std::string_view pattern) {
  auto out = ListKeeping(reference, pattern);
  if (!out.status) return Fail(out.status.error());
  return std::move(out.mailboxes);
}

ListOutcome Client::ListKeeping(std::string_view reference, std::string_view pattern) {
  ListOutcome out;
  Status bad = Ok();
  auto handler = [&](Response& r) {
    if (r.name != "LIST") return false;
    auto info = ParseList(r);
    if (!info) {
      if (bad) bad = Fail(info.error());
    } else {
      NoteListed(*info);
      out.mailboxes.push_back(std::move(*info));
    }
    return true;
  };
  auto ref = MailboxArg(reference);
  auto pat = MailboxArg(pattern);
  if (!ref || !pat) {
    out.status = Fail(ref ? pat.error() : ref.error());
    return out;
  }
  auto done = Run({{Arg::Kind::Raw, "LIST"}, std::move(*ref), std::move(*pat)}, handler);
  if (!done) out.status = Fail(done.error());
  else if (!bad) out.status = Fault(bad.error());
  return out;
}

Status Client::Create(std::string_view mailbox) {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "CREATE"}, KEZ_TRY(MailboxArg(mailbox))}, nullptr));
  return Ok();
}

Status Client::Rename(std::string_view from, std::string_view to) {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "RENAME"}, KEZ_TRY(MailboxArg(from)), KEZ_TRY(MailboxArg(to))}, nullptr));
  return Ok();
}

Status Client::Delete(std::string_view mailbox) {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "DELETE"}, KEZ_TRY(MailboxArg(mailbox))}, nullptr));
  return Ok();
}

Result<Namespace> Client::PersonalNamespace() {
  if (namespace_) return *namespace_;
  Namespace ns;
  if (!KEZ_TRY(Supports("NAMESPACE"))) {
    namespace_ = ns;
    return ns;
  }
  // "* NAMESPACE (("INBOX." ".")) NIL NIL": the first of the personal namespaces is the one
  // new mailboxes go to.
  bool seen = false;
  Status bad = Ok();
  auto handler = [&](Response& r) {
    if (r.name != "NAMESPACE") return false;
    seen = true;
    if (r.fields.empty() || r.fields[0].IsNil()) return true;
    const Value& personal = r.fields[0];
    if (!personal.IsList() || personal.list.empty() || !personal.list[0].IsList() || personal.list[0].list.empty()) {
      bad = Fail(ErrorKind::Protocol, "imap: malformed NAMESPACE answer");
      return true;
    }
    const auto& first = personal.list[0].list;
    auto prefix = DecodeMailboxName(first[0].AsText());
    if (!prefix) {
      bad = Fail(prefix.error());
      return true;
    }
    ns.prefix = std::move(*prefix);
    if (first.size() > 1) ns.delimiter = first[1].AsText();
    return true;
  };
  KEZ_TRY(Run({{Arg::Kind::Raw, "NAMESPACE"}}, handler));
  if (!bad) return Fail(bad.error());
  if (!seen) ns = {};
  namespace_ = ns;
  return ns;
}

Result<MailboxStatus> Client::Select(std::string_view mailbox, bool read_only) {
  if (!LoggedIn()) return Fail(ErrorKind::Invalid, "imap: not logged in");
  MailboxStatus st;
  st.name = std::string(mailbox);
  st.read_only = read_only;
  auto handler = [&](Response& r) {
    if (r.number && r.name == "EXISTS") st.messages = *r.number;
    else if (r.number && r.name == "RECENT") st.recent = *r.number;
    else if (r.name == "FLAGS" && !r.fields.empty() && r.fields[0].IsList()) {
      for (const auto& f : r.fields[0].list) st.flags.push_back(f.AsText());
    } else if (r.name == "OK" && !r.number && !r.code.empty()) {
      uint32_t n = !r.code_args.empty() && r.code_args[0].IsNumber() ? static_cast<uint32_t>(r.code_args[0].number) : 0;
      if (r.code == "UIDNEXT") st.uid_next = n;
      else if (r.code == "UIDVALIDITY") st.uid_validity = n;
      else if (r.code == "UNSEEN") st.unseen = n;
      else if (r.code == "PERMANENTFLAGS" && !r.code_args.empty() && r.code_args[0].IsList()) {
        for (const auto& f : r.code_args[0].list) st.permanent_flags.push_back(f.AsText());
      } else return false;
    } else return false;
    return true;
  };
  {
    std::lock_guard lk(selected_mu_);
    selected_.reset();
  }
  auto r = Run({{Arg::Kind::Raw, read_only ? "EXAMINE" : "SELECT"}, KEZ_TRY(MailboxArg(mailbox))}, handler);
  if (!r) {
    // A failed SELECT leaves no mailbox selected.
    if (!broken_) state_ = State::Authenticated;
    return Fail(r.error());
  }
  if (r->code == "READ-ONLY") st.read_only = true;
  else if (r->code == "READ-WRITE") st.read_only = false;
  state_ = State::Selected;
  std::lock_guard lk(selected_mu_);
  selected_ = st;
  return st;
}

Result<MailboxStatus> Client::StatusOf(std::string_view mailbox) {
  MailboxStatus st;
  st.name = std::string(mailbox);
  // "* STATUS name (MESSAGES 3 UIDVALIDITY 1700000000)": the items in pairs, in any order.
  auto handler = [&](Response& r) {
    if (r.name != "STATUS" || r.fields.size() < 2 || !r.fields[1].IsList()) return false;
    const auto& items = r.fields[1].list;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (!items[i + 1].IsNumber() || items[i + 1].number > 0xFFFFFFFFull) continue;
      const auto n = static_cast<uint32_t>(items[i + 1].number);
      if (items[i].IsAtom("MESSAGES")) st.messages = n;
      else if (items[i].IsAtom("UIDVALIDITY")) st.uid_validity = n;
    }
    return true;
  };
  KEZ_CHECK(Run({{Arg::Kind::Raw, "STATUS"}, KEZ_TRY(MailboxArg(mailbox)), {Arg::Kind::Raw, "(MESSAGES UIDVALIDITY)"}},
                handler));
  return st;
}

Result<std::vector<uint32_t>> Client::UidSearch(const SearchCriteria& criteria) {
  std::vector<Arg> args{{Arg::Kind::Raw, "UID SEARCH"}};
  std::vector<std::string> texts;
  for (const auto& p : criteria.parts_) texts.push_back(p.value);
  if (EightBit(texts)) args.push_back({Arg::Kind::Raw, "CHARSET UTF-8"});
  for (const auto& p : criteria.parts_) args.push_back({p.text ? Arg::Kind::String : Arg::Kind::Raw, p.value});
  if (criteria.Empty()) args.push_back({Arg::Kind::Raw, "ALL"});
  std::vector<uint32_t> uids;
  auto handler = [&](Response& r) {
    if (r.name != "SEARCH") return false;
    for (const auto& v : r.fields)
      if (v.IsNumber() && v.number > 0 && v.number <= 0xFFFFFFFFull) uids.push_back(static_cast<uint32_t>(v.number));
    return true;
  };
  KEZ_CHECK(Run(args, handler));
  return uids;
}

Status Client::Fetch(const SeqSet& set, const std::vector<std::string>& items, bool uid, const FetchHandler& on_message) {
  return FetchEach({set}, items, uid, on_message, 1);
}

namespace {

// The item a literal is the value of, from the response's text up to the literal: "BODY[]<0>" of
// "* 3 FETCH (UID 7 BODY[]<0> {8388608}\r\n"; nothing when it is not a section.
std::optional<SectionItem> ItemBeforeLiteral(std::string_view head) {
  size_t brace = head.rfind('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view before = head.substr(0, brace);
  while (!before.empty() && (before.back() == ' ' || before.back() == '~')) before.remove_suffix(1);
  // Section names are short; the text before the item does not matter.
  const size_t from = before.size() > 1024 ? before.size() - 1024 : 0;
  const std::string tail = ToUpper(before.substr(from));
  size_t at = tail.rfind("BODY[");
  if (at == std::string::npos) return std::nullopt;
  return ParseSectionItem(std::string_view(tail).substr(at));
}

// What one partial FETCH brought for the message.
struct PieceAnswer {
  enum class Kind { Missing, Refused, Nothing, Bytes } kind = Kind::Missing;
  std::optional<uint64_t> origin;
  uint64_t size = 0;
  std::string held;       // the bytes, unless they went to the sink as they came
  bool streamed = false;
  std::optional<Error> refusal;
};

}  // namespace

Result<uint64_t> Client::FetchInPieces(uint32_t uid, std::string_view section, uint64_t piece, uint64_t max_bytes,
                                       const PieceSink& sink) {
  if (piece == 0) return Fail(ErrorKind::Invalid, "imap: empty piece");
  const std::string name = "BODY.PEEK[" + std::string(section) + "]";
  const std::string key = ToUpper(section);
  auto too_large = [&] { return Error(ErrorKind::Unsupported, Sprintf("imap: the section is larger than %d bytes", max_bytes)); };
  auto other_piece = [&] { return Error(ErrorKind::Protocol, "imap: the server sent another piece than asked for"); };

  // Asks for `count` bytes from `at`, or for the whole section (no count). An answer longer than
  // that is never held: its bytes go to the sink as they arrive, placed by its origin (none: from
  // the section's start).
  auto ask = [&](uint64_t at, std::optional<uint64_t> count) -> Result<PieceAnswer> {
    PieceAnswer a;
    int literals = 0;
    uint64_t base = 0;
    framer_.StreamLiterals(count.value_or(0), [&](std::string_view head, uint64_t length, uint64_t off, std::string_view bytes) -> Status {
      if (off == 0) {
        auto item = ItemBeforeLiteral(head);
        if (!item || item->section != key || ++literals > 1)
          return Fail(ErrorKind::Protocol, Sprintf("imap: the server sent %d bytes not asked for, or under an origin that does not read", length));
        base = item->origin.value_or(0);
        if (base != 0 && base != at) return Fail(other_piece());
        if (length > max_bytes || base > max_bytes - length) return Fail(too_large());
      }
      return sink(base + off, bytes);
    });
    struct Hold {
      Framer& f;
      ~Hold() { f.HoldLiterals(); }
    } hold{framer_};
    std::optional<Error> wrong;
    const std::string range = count ? "<" + std::to_string(at) + "." + std::to_string(*count) + ">" : "";
    Status st = Fetch(SeqSet{uid}, {"UID", name + range}, true,
                      [&](FetchMessage&& m) -> Status {
                        auto it = m.sections.find(key);
                        if (it == m.sections.end()) return Ok();
                        const auto streamed = m.streamed.find(key);
                        if (m.uid != uid) {
                          // Its bytes may have gone to the sink already.
                          if (streamed != m.streamed.end()) wrong = Error(ErrorKind::Protocol, "imap: the server sent another message than asked for");
                          return Ok();
                        }
                        if (auto o = m.origins.find(key); o != m.origins.end()) a.origin = o->second;
                        a.streamed = streamed != m.streamed.end();
                        a.size = a.streamed ? streamed->second : it->second.size();
                        a.held = std::move(it->second);
                        a.kind = a.size == 0 ? PieceAnswer::Kind::Nothing : PieceAnswer::Kind::Bytes;
                        return Ok();
                      });
    if (wrong) return Fail(*wrong);
    if (!st) {
      // An answer that does not read (an origin among them) is no refusal: it fails the fetch.
      if (broken_ || a.kind != PieceAnswer::Kind::Missing || st.error().kind == ErrorKind::Parse) return Fail(st.error());
      a.kind = PieceAnswer::Kind::Refused;
      a.refusal = st.error();
    }
    return a;
  };

  uint64_t total = 0;        // the section's bytes handed over, from its start
  bool short_piece = false;  // the last piece was shorter than asked for
  // The first answer, to know it when it comes again at a later offset: from a server that
  // ignores the offset asked (with or without an origin, or naming the origin asked for bytes
  // from the start), or in a message whose bytes repeat. Its opening bytes keep most pieces from
  // being hashed.
  struct FirstAnswer {
    uint64_t size = 0;
    bool origin = false;
    std::string opening;
    std::string digest;
  };
  std::optional<FirstAnswer> first;
  auto repeats_first = [&](const PieceAnswer& a, uint64_t at) {
    if (!first || at == 0 || a.streamed || a.size != first->size) return false;
    if (a.origin && *a.origin != 0 && *a.origin != at) return false;
    return std::string_view(a.held).substr(0, first->opening.size()) == first->opening && Sha256(a.held) == first->digest;
  };
  // Pieces that prove nothing of the section are not taken: the section is asked for whole, once,
  // within the same bound; what that answer holds is the section, and nothing else ends it.
  auto read_whole = [&]() -> Result<uint64_t> {
    PieceAnswer a = KEZ_TRY(ask(0, std::nullopt));
    if (a.kind == PieceAnswer::Kind::Refused) return Fail(*a.refusal);
    if (a.kind != PieceAnswer::Kind::Bytes)
      return Fail(ErrorKind::NotFound, Sprintf("imap: the server's pieces of UID %d repeat its first, and it sent no BODY[%s] whole",
                                               uid, std::string(section)));
    if (a.origin && *a.origin != 0) return Fail(other_piece());
    if (a.size > max_bytes) return Fail(too_large());
    if (a.size < total)
      return Fail(ErrorKind::Protocol, Sprintf("imap: the server's answers disagree on the length of UID %d", uid));
    if (!a.streamed) KEZ_CHECK(sink(0, a.held));
    return a.size;
  };
  for (;;) {
    uint64_t at = total;
    PieceAnswer a = KEZ_TRY(ask(at, piece));
    bool looked_back = false;
    if (a.kind == PieceAnswer::Kind::Missing)
      return Fail(ErrorKind::NotFound, Sprintf("imap: the server sent no BODY[%s] of UID %d", std::string(section), uid));
    if (a.kind != PieceAnswer::Kind::Bytes) {
      if (total == 0) {
        if (a.refusal) return Fail(*a.refusal);
        return uint64_t{0};
      }
      // Asked right past a short piece, nothing is the end.
      if (a.kind == PieceAnswer::Kind::Nothing && short_piece) return total;
      // Past a full piece, nothing may be the end of a section whose length is a multiple of the
      // piece, or a server that failed to answer that piece; and a refusal may be either too.
      // Asked from the last byte known, the end gives that byte alone.
      at = total - 1;
      looked_back = true;
      a = KEZ_TRY(ask(at, piece));
      if (a.kind != PieceAnswer::Kind::Bytes)
        return Fail(ErrorKind::NotFound, Sprintf("imap: the server sent nothing at byte %d of UID %d", total, uid));
    }
    if (repeats_first(a, at)) {
      // A first answer shorter than the piece, coming again without an origin right at its end:
      // a server that ignores the partial request, and the section is that first answer. Any
      // other repeat can as well be a server that ignores the offset as the section's own bytes.
      if (first->size < piece && !first->origin && !a.origin && at == total && total == first->size) return total;
      log::Info("[imap]", host_, "UID", uid, "answered at byte", at, "the bytes of its first piece again: asked for whole");
      return read_whole();
    }
    // Longer than asked for, the answer is the section (from the origin it names, if it names
    // one) and ends it. Otherwise it may be the piece, with or without an origin, and is taken
    // as the piece at the offset asked.
    const bool whole = a.size > piece;
    const uint64_t from = a.origin.value_or(whole ? 0 : at);
    if (whole ? from != 0 && from != at : from != at) return Fail(other_piece());
    if (a.size > max_bytes || from > max_bytes - a.size) return Fail(too_large());
    const uint64_t end = from + a.size;
    // Never less than the server sent before: it would be taken for the whole.
    if (end < total)
      return Fail(ErrorKind::Protocol, Sprintf("imap: the server's answers disagree on the length of UID %d", uid));
    if (!a.streamed) {
      // A piece asked from the last byte known repeats that byte; a whole answer is written anew.
      const uint64_t known = whole ? 0 : total - from;
      if (a.size > known) KEZ_CHECK(sink(from + known, std::string_view(a.held).substr(known)));
    }
    if (whole || (looked_back && end == total)) return end;
    if (total == 0)
      first = FirstAnswer{a.size, a.origin.has_value(), a.held.substr(0, 4096), Sha256(a.held)};
    total = end;
    short_piece = a.size < piece;
  }
}

Status Client::FetchEach(const std::vector<SeqSet>& sets, const std::vector<std::string>& items, bool uid,
                         const FetchHandler& on_message, size_t in_flight) {
  for (const auto& s : sets)
    if (s.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  if (items.empty()) return Fail(ErrorKind::Invalid, "imap: nothing to fetch");
  for (const auto& it : items)
    if (it.empty() || it.find_first_of("\r\n{\"") != std::string::npos) return Fail(ErrorKind::Invalid, "imap: invalid fetch item");
  if (sets.empty()) return Ok();
  in_flight = std::max<size_t>(in_flight, 1);
  Status handler_error = Ok();
  Status failed = Ok();
  auto handler = [uid, &on_message, &handler_error](Response& r) {
    if (r.name != "FETCH" || !r.number) return false;
    // Bodies move on to the caller; what an update needs (numbers, flags) stays in `r`.
    auto m = ParseFetch(std::move(r));
    if (!m) {
      handler_error = Fail(m.error());
      return true;
    }
    // A FETCH the server sends on its own about a message we did not ask for (a flag change
    // by another client) is an update, not an answer.
    if (uid && m->uid == 0) return false;
    if (handler_error && on_message) handler_error = on_message(std::move(*m));
    return true;
  };
  const std::string command = uid ? "UID FETCH" : "FETCH";
  const std::string what = items.size() == 1 ? items[0] : "(" + Join(items, " ") + ")";
  std::vector<std::string> waiting;  // tags sent and not answered yet, oldest first
  size_t next = 0;
  auto send_more = [&]() -> Status {
    while (next < sets.size() && waiting.size() < in_flight) {
      std::string tag = NextTag();
      // Every argument is raw text: the command goes out whole and nothing comes back before it
      // is sent.
      std::optional<Response> early;
      KEZ_CHECK(WriteCommand(tag, {{Arg::Kind::Raw, command}, {Arg::Kind::Raw, sets[next].String()}, {Arg::Kind::Raw, what}},
                             handler, early));
      ++next;
      waiting.push_back(std::move(tag));
    }
    return Ok();
  };
  KEZ_CHECK(send_more());
  while (!waiting.empty()) {
    Response r = KEZ_TRY(Await(waiting, handler));
    waiting.erase(std::find(waiting.begin(), waiting.end(), r.tag));
    if (r.code == "CAPABILITY") NoteCapabilities(r.code_args);
    if (r.name != "OK" && failed) failed = Fail(ErrorKind::Protocol, ServerText(r));
    KEZ_CHECK(send_more());
  }
  if (!failed) return failed;
  return handler_error;
}

Status Client::UidStore(const SeqSet& uids, StoreOp op, const std::vector<std::string>& flags, bool silent, const FetchHandler& on_message) {
  if (uids.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  std::string item = op == StoreOp::Add ? "+FLAGS" : op == StoreOp::Remove ? "-FLAGS" : "FLAGS";
  if (silent) item += ".SILENT";
  Status handler_error = Ok();
  auto handler = [&](Response& r) {
    if (r.name != "FETCH" || !on_message) return false;
    auto m = ParseFetch(r);
    if (m && handler_error) handler_error = on_message(std::move(*m));
    return true;
  };
  KEZ_CHECK(Run({{Arg::Kind::Raw, "UID STORE"}, {Arg::Kind::Raw, uids.String()}, {Arg::Kind::Raw, item}, {Arg::Kind::Raw, KEZ_TRY(FlagList(flags))}}, handler));
  return handler_error;
}

Status Client::UidCopy(const SeqSet& uids, std::string_view mailbox, CopyUids* named) {
  if (uids.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  if (named) *named = {};
  auto r = KEZ_TRY(Run({{Arg::Kind::Raw, "UID COPY"}, {Arg::Kind::Raw, uids.String()}, KEZ_TRY(MailboxArg(mailbox))},
                       nullptr));
  NoteCopyUids(r, uids.Count(), named);
  return Ok();
}

Status Client::UidMove(const SeqSet& uids, std::string_view mailbox, CopyUids* named) {
  if (uids.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  if (named) *named = {};
  if (KEZ_TRY(Supports("MOVE"))) {
    // The server names the copies before it expunges the sources, in an untagged OK (some put it
    // on the tagged one).
    auto handler = [&](Response& u) {
      if (u.name != "OK" || u.number || u.code != "COPYUID") return false;
      NoteCopyUids(u, uids.Count(), named);
      return true;
    };
    auto r = KEZ_TRY(
        Run({{Arg::Kind::Raw, "UID MOVE"}, {Arg::Kind::Raw, uids.String()}, KEZ_TRY(MailboxArg(mailbox))}, handler));
    NoteCopyUids(r, uids.Count(), named);
    return Ok();
  }
  KEZ_CHECK(UidCopy(uids, mailbox, named));
  KEZ_CHECK(UidStore(uids, StoreOp::Add, {"\\Deleted"}, true));
  return ExpungeMarked(uids);
}

Status Client::ExpungeMarked(const SeqSet& uids) {
  if (KEZ_TRY(Supports("UIDPLUS"))) return UidExpunge(uids);
  if (uids.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  const auto marked = KEZ_TRY(UidSearch(SearchCriteria().Deleted()));
  const auto ours = KEZ_TRY(UidSearch(SearchCriteria().Deleted().Uid(uids)));
  if (marked.size() != ours.size()) {
    log::Warning("[imap]", host_, "no EXPUNGE: another client marked messages deleted here, and the server cannot expunge",
                 "ours alone (no UIDPLUS)");
    return Ok();
  }
  return Expunge();
}

Status Client::Expunge() {
  KEZ_CHECK(Run({{Arg::Kind::Raw, "EXPUNGE"}}, nullptr));
  return Ok();
}

Status Client::UidExpunge(const SeqSet& uids) {
  if (uids.Empty()) return Fail(ErrorKind::Invalid, "imap: empty message set");
  KEZ_CHECK(Run({{Arg::Kind::Raw, "UID EXPUNGE"}, {Arg::Kind::Raw, uids.String()}}, nullptr));
  return Ok();
}

Result<AppendResult> Client::Append(std::string_view mailbox, const std::vector<std::string>& flags, std::optional<int64_t> internal_date,
                                    std::string_view message) {
  std::vector<Arg> args{{Arg::Kind::Raw, "APPEND"}, KEZ_TRY(MailboxArg(mailbox))};
  if (!flags.empty()) args.push_back({Arg::Kind::Raw, KEZ_TRY(FlagList(flags))});
  if (internal_date) args.push_back({Arg::Kind::Raw, "\"" + FormatInternalDate(*internal_date) + "\""});
  args.push_back({Arg::Kind::Literal, std::string(message)});
  // A refusal keeps the server's response code in its text ("[OVERQUOTA] Quota exceeded"): it tells
  // a refusal that will pass from one that will not.
  std::string tag = NextTag();
  std::optional<Response> early;
  KEZ_CHECK(WriteCommand(tag, args, nullptr, early));
  Response r = early ? std::move(*early) : KEZ_TRY(Await({&tag, 1}, nullptr));
  if (r.code == "CAPABILITY") NoteCapabilities(r.code_args);
  if (r.name != "OK")
    return Fail(ErrorKind::Protocol, (r.code.empty() ? "" : "[" + r.code + "] ") + ServerText(r));
  AppendResult out;
  if (r.code == "APPENDUID" && r.code_args.size() >= 2) {
    out.uid_validity = static_cast<uint32_t>(r.code_args[0].number);
    out.uid = static_cast<uint32_t>(r.code_args[1].number);
  }
  return out;
}

Status Client::Idle(std::stop_token stop, std::chrono::milliseconds renewal, std::chrono::milliseconds poll) {
  if (!LoggedIn()) return Fail(ErrorKind::Invalid, "imap: not logged in");
  const auto normal_timeout = stream_->IoTimeout();
  struct Restore {
    net::Stream* s;
    std::chrono::milliseconds t;
    ~Restore() { s->SetIoTimeout(t); }
  } restore{stream_.get(), normal_timeout};
  struct Idling {
    std::atomic<bool>& flag;
    ~Idling() { flag = false; }
  } idling{idling_};
  idling_ = true;

  while (!stop.stop_requested()) {
    std::string tag = NextTag();
    KEZ_CHECK(Send(tag + " IDLE\r\n"));
    bool ended_early = false;
    for (;;) {
      auto r = ReadResponse();
      if (!r) return Fail(r.error());
      if (r->kind == Response::Kind::Continuation) break;
      if (r->kind == Response::Kind::Untagged) {
        HandleUnsolicited(*r);
        continue;
      }
      if (r->tag != tag) return Fault(Error(ErrorKind::Protocol, "imap: answer to an unknown command " + r->tag));
      if (r->name != "OK") return Fail(ErrorKind::Protocol, ServerText(*r));
      ended_early = true;
      break;
    }
    if (ended_early) continue;

    auto started = SteadyClock::now();
    auto last_data = started;
    bool done_sent = false;
    stream_->SetIoTimeout(poll);
    // The notices of what has been read are handed over together once it is used up (a new
    // message's EXISTS with its RECENT), never held while waiting for more.
    struct Holding {
      Client& c;
      explicit Holding(Client& client) : c(client) { c.holding_updates_ = true; }
      ~Holding() {
        c.holding_updates_ = false;
        c.HandOverHeldUpdates();
      }
    } holding{*this};
    for (;;) {
      auto now = SteadyClock::now();
      if (!done_sent && (stop.stop_requested() || now - started >= renewal)) {
        KEZ_CHECK(Send("DONE\r\n"));
        done_sent = true;
        stream_->SetIoTimeout(normal_timeout);
      }
      // Only the idle wait itself may time out; the answer to DONE gets the normal deadline.
      auto next = framer_.Next();
      if (!next) return Fault(next.error());
      if (!*next) {
        HandOverHeldUpdates();
        char buf[65536];
        auto got = stream_->ReadSome(buf, sizeof buf);
        if (!got) {
          if (got.error().kind == ErrorKind::Timeout && !done_sent) {
            if (SteadyClock::now() - last_data > kIdleReadTimeout)
              return Fault(Error(ErrorKind::Timeout, "imap: no word from the server while idling"));
            continue;
          }
          return Fault(got.error());
        }
        if (*got == 0) return Fault(Error(ErrorKind::Network, "imap: connection closed by the server"));
        framer_.Feed(std::string_view(buf, *got));
        last_data = SteadyClock::now();
        continue;
      }
      auto r = ParseResponse(std::move(**next));
      if (!r) return Fault(r.error());
      if (r->kind == Response::Kind::Untagged) {
        HandleUnsolicited(*r);
        if (broken_) return Fail(ErrorKind::Network, "imap: the server ended the connection: " + r->text);
        continue;
      }
      if (r->kind == Response::Kind::Continuation) continue;
      if (r->tag != tag) return Fault(Error(ErrorKind::Protocol, "imap: answer to an unknown command " + r->tag));
      stream_->SetIoTimeout(normal_timeout);
      if (r->name != "OK") return Fail(ErrorKind::Protocol, ServerText(*r));
      break;  // ended by DONE (renewal or stop) or by the server: the outer loop decides
    }
  }
  return Ok();
}

}  // namespace kez::imap
