// The IMAP4rev1 client: one connection, its state and the commands the program sends.
// A client is used by one thread at a time; only AttachUpdates, DetachUpdates, Interrupt and
// the state readers may be called from another thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.h"
#include "imap/types.h"
#include "net/stream.h"
#include "util/bounded_queue.h"
#include "util/result.h"

namespace kez::imap {

enum class State { NotAuthenticated, Authenticated, Selected, Logout };

// A set of message numbers or UIDs in the wire syntax ("1:3,7"). Numbers added in any order
// are sorted and runs are merged. There is deliberately no way to add "*".
class SeqSet {
 public:
  SeqSet() = default;
  SeqSet(std::initializer_list<uint32_t> nums);
  SeqSet& Add(uint32_t n) { return AddRange(n, n); }
  SeqSet& AddRange(uint32_t from, uint32_t to);
  bool Empty() const { return ranges_.empty(); }
  // Every number in the set (a range counts all its members).
  uint64_t Count() const;
  std::string String() const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // sorted, disjoint, not adjacent
};

// UID SEARCH criteria, ANDed in the order they are added. Texts from outside (header values)
// go out as quoted strings or literals, never as raw command text.
class SearchCriteria {
 public:
  SearchCriteria& All() { return Key("ALL"); }
  SearchCriteria& Deleted() { return Key("DELETED"); }
  SearchCriteria& NotDeleted() { return Key("NOT DELETED"); }
  SearchCriteria& Seen() { return Key("SEEN"); }
  SearchCriteria& Unseen() { return Key("UNSEEN"); }
  SearchCriteria& Flagged() { return Key("FLAGGED"); }
  SearchCriteria& Since(int year, int month, int day);
  // The date of these Unix seconds in UTC.
  SearchCriteria& Since(int64_t unix_seconds);
  SearchCriteria& Header(std::string_view field, std::string_view value);
  SearchCriteria& Uid(const SeqSet& uids);
  // No criterion at all searches every message (ALL).
  bool Empty() const { return parts_.empty(); }
  // The criteria as they go on the wire, for logs (texts shown quoted, also those that are
  // sent as literals).
  std::string String() const;

 private:
  friend class Client;
  struct Part {
    bool text = false;  // a string argument rather than keywords
    std::string value;
  };
  SearchCriteria& Key(std::string_view k);
  std::vector<Part> parts_;
};

enum class StoreOp { Add, Remove, Replace };

// APPENDUID of the server (both 0 when it does not report it).
struct AppendResult {
  uint32_t uid_validity = 0;
  uint32_t uid = 0;
};

// COPYUID of the server (RFC 4315) for a COPY or MOVE: the target's UIDVALIDITY and, for each
// source UID, the UID its copy got in the target. Empty (validity 0) when it does not report it.
struct CopyUids {
  uint32_t uid_validity = 0;
  std::map<uint32_t, uint32_t> target_of;
};

// Answers a SASL challenge (already base64-decoded) with the next response (not yet encoded).
using SaslStep = std::function<Result<std::string>(std::string_view challenge)>;
using FetchHandler = std::function<Status(FetchMessage&&)>;
using UpdateQueue = BoundedQueue<Update>;

struct ClientOptions {
  // Most one server response (its lines and literals together) may make the client hold; a
  // larger one is refused and the connection is given up.
  uint64_t max_response_bytes = Framer::kDefaultMaxResponse;
};

// What a LIST brought: the mailboxes received, also when the command then failed (NO, BAD,
// a malformed line or a broken connection); `status` tells which.
struct ListOutcome {
  std::vector<MailboxInfo> mailboxes;
  Status status = Ok();
};

class Client {
 public:
  // The IDLE command is ended and sent again at this interval so the server keeps us.
  static constexpr std::chrono::seconds kIdleRenewal{1500};
  // How often an idling client looks at its stop request.
  static constexpr std::chrono::milliseconds kIdlePoll{250};
  // Longest silence accepted while idling, above the renewal interval.
  static constexpr std::chrono::seconds kIdleReadTimeout{1800};

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (TLS from the first byte when opts.tls) and reads the greeting.
  static Result<std::unique_ptr<Client>> Dial(const std::string& host, uint16_t port, const net::DialOptions& opts,
                                              const ClientOptions& options = {});
  // Takes over a connected stream and reads the greeting.
  static Result<std::unique_ptr<Client>> Open(std::unique_ptr<net::Stream> stream, const ClientOptions& options = {});

  // A broken connection counts as logged out, so a pool's state checks never keep it.
  State GetState() const { return broken_.load() ? State::Logout : state_.load(); }
  bool LoggedIn() const { auto s = GetState(); return s == State::Authenticated || s == State::Selected; }
  // After an I/O error, a BYE or a response that did not parse the connection is never reused.
  bool Broken() const { return broken_.load(); }
  const std::string& Host() const { return host_; }
  bool IsTls() const;
  // The most one server response may make this client hold (ClientOptions::max_response_bytes).
  uint64_t MaxResponseBytes() const { return framer_.MaxResponse(); }
  // The mailbox that SELECT or EXAMINE opened, with counts kept up to date by EXISTS/RECENT.
  std::optional<MailboxStatus> Selected() const;

  // The server's capabilities, asked for when not known yet.
  Result<std::set<std::string>> Capabilities();
  // Whether the server offers a capability (upper case, e.g. "IDLE", "MOVE", "AUTH=XOAUTH2").
  Result<bool> Supports(std::string_view cap);

  Status Capability();
  // Lets the server report what changed meanwhile (expunges by other clients among it).
  Status Noop();
  Status StartTls(const net::TlsOptions& opts);
  Status Login(std::string_view user, std::string_view password);
  // SASL AUTHENTICATE; `initial` is sent with the command when the server offers SASL-IR.
  Status Authenticate(std::string_view mechanism, std::optional<std::string> initial, const SaslStep& step);
  // XOAUTH2 with an initial response; a "+" challenge (the server's error details) is answered
  // with an empty line and the server's NO is returned.
  Status AuthenticateXoauth2(std::string_view user, std::string_view access_token);
  // LOGOUT and close; the connection is closed even when the server does not answer.
  Status Logout();
  // Closes the connection without a word to the server.
  void Close();
  // Makes a read or write blocked in another thread fail at once; the client becomes broken.
  void Interrupt();

  // The mailboxes; any failure of the command discards those already received.
  Result<std::vector<MailboxInfo>> List(std::string_view reference = "", std::string_view pattern = "*");
  // The mailboxes received, kept also when the command ends in an error.
  ListOutcome ListKeeping(std::string_view reference = "", std::string_view pattern = "*");
  Status Create(std::string_view mailbox);
  Status Rename(std::string_view from, std::string_view to);
  Status Delete(std::string_view mailbox);
  // The personal namespace, asked for (NAMESPACE) once per connection where the server offers
  // it; a server without the command keeps the user's mailboxes at the top (prefix "").
  Result<Namespace> PersonalNamespace();
  // SELECT (read_only false) or EXAMINE (true).
  Result<MailboxStatus> Select(std::string_view mailbox, bool read_only);
  // STATUS of a mailbox, which is not selected by it: its message count and UIDVALIDITY (0 where
  // the server gives none) in `messages` and `uid_validity`.
  Result<MailboxStatus> StatusOf(std::string_view mailbox);

  // The UIDs that match; criteria without a key search ALL.
  Result<std::vector<uint32_t>> UidSearch(const SearchCriteria& criteria);
  // FETCH (uid false: by sequence numbers) or UID FETCH of `items`, e.g. {"UID", "FLAGS",
  // "ENVELOPE", "BODY.PEEK[]"}. Each message goes to `on_message` as soon as it arrived; an
  // error from the handler ends delivery but the command is still read to its end.
  Status Fetch(const SeqSet& set, const std::vector<std::string>& items, bool uid, const FetchHandler& on_message);
  // One FETCH (or UID FETCH) of `items` per set, with up to `in_flight` commands sent ahead of
  // the answers, so the server never waits for the next command. Messages reach `on_message` as
  // they arrive, whichever command they answer. Every command is read to its end; the result is
  // the first failure (a NO or BAD, a handler error, a broken connection).
  Status FetchEach(const std::vector<SeqSet>& sets, const std::vector<std::string>& items, bool uid,
                   const FetchHandler& on_message, size_t in_flight);
  // The bytes of one message's section ("" for its whole text) handed to `sink` with where they
  // fall in it, asked for by partial UID FETCHes (BODY.PEEK[section]<offset.piece>) one after the
  // other, so no more than a piece is held at a time. The server's answers are taken as they
  // come: one longer than asked for is the section itself (its bytes go to the sink as they
  // arrive, never held whole) and ends it; one not longer is the piece at the offset asked,
  // whether it names that origin (`<N>`, `<N.M>`) or none. A shorter piece ends it once the
  // next ask answers nothing; a first answer shorter than the piece ends it when the next ask
  // brings the same bytes without an origin again (a server that ignores the partial request);
  // after a full piece, an empty or refused answer ends it only when asking again from its last
  // byte brings back that byte alone (a length that is a multiple of the piece) and is otherwise
  // no answer (kind NotFound, as when the message is left out). Any other answer at a later
  // offset that repeats the first, whatever its origin, proves nothing (a server that ignores
  // offsets, or a section whose bytes repeat): no more pieces are asked, and the section is what
  // one FETCH of it whole answers, or nothing (its refusal, or kind NotFound). An origin that
  // does not read fails it. Fails before passing `max_bytes` in all (kind Unsupported). The
  // section's length.
  using PieceSink = std::function<Status(uint64_t at, std::string_view bytes)>;
  Result<uint64_t> FetchInPieces(uint32_t uid, std::string_view section, uint64_t piece, uint64_t max_bytes,
                                 const PieceSink& sink);
  // UID STORE; with `silent` the server sends no new flags back. Returned FETCH data (when not
  // silent) go to `on_message` when given.
  Status UidStore(const SeqSet& uids, StoreOp op, const std::vector<std::string>& flags, bool silent,
                  const FetchHandler& on_message = {});
  // UID COPY; `named`, when given, gets the COPYUID the server answered with.
  Status UidCopy(const SeqSet& uids, std::string_view mailbox, CopyUids* named = nullptr);
  // UID MOVE, or UID COPY + \Deleted + UID EXPUNGE (plain EXPUNGE without UIDPLUS) when the
  // server does not offer MOVE; `named` as for UidCopy (a MOVE's COPYUID comes untagged).
  Status UidMove(const SeqSet& uids, std::string_view mailbox, CopyUids* named = nullptr);
  Status Expunge();
  Status UidExpunge(const SeqSet& uids);
  // Expunges the messages `uids` that this client marked \Deleted: by UID EXPUNGE where the
  // server offers UIDPLUS, so that what another client marked stays. Elsewhere a plain EXPUNGE
  // is sent only while no other message of the folder is marked; otherwise ours stay marked
  // (and hidden as deleted) rather than taking another client's with them.
  Status ExpungeMarked(const SeqSet& uids);
  // APPEND with flags, an optional internal date (Unix seconds) and the message as a literal
  // (non-synchronising when the server offers LITERAL+, unless the message is over 64 KiB). A
  // refusal's text starts with the server's response code in brackets when it gave one.
  Result<AppendResult> Append(std::string_view mailbox, const std::vector<std::string>& flags,
                              std::optional<int64_t> internal_date, std::string_view message);

  // IDLE until `stop` is requested (then DONE and a clean return) or the connection fails.
  // Updates go to the attached queue. The command is renewed every `renewal`, and sent again
  // when the server ends it on its own; the stop request is looked at every `poll`.
  Status Idle(std::stop_token stop, std::chrono::milliseconds renewal = kIdleRenewal,
              std::chrono::milliseconds poll = kIdlePoll);

  // Unsolicited updates (EXISTS, RECENT, EXPUNGE, FETCH, untagged status) go to `queue` from
  // now on. While idling, the updates of one read from the server go in together, and delivery
  // waits while the queue is full; during any other command an update that finds it full is
  // dropped, so a command never waits on its own caller. Detaching closes the queue so a
  // delivery waiting on it ends.
  void AttachUpdates(std::shared_ptr<UpdateQueue> queue);
  void DetachUpdates();

 private:
  struct Arg {
    enum class Kind { Raw, String, Literal } kind = Kind::Raw;
    std::string text;
  };
  // Handles one untagged response of a command; false leaves it to the general handling.
  using UntaggedHandler = std::function<bool(Response&)>;
  struct Tagged {
    Response response;
  };

  Client(std::unique_ptr<net::Stream> stream, const ClientOptions& options);
  Status ReadGreeting();
  Result<Response> ReadResponse();
  Status Send(std::string_view bytes);
  // Sends one command and reads to its tagged answer; a NO or BAD becomes an error whose text
  // is the server's, of kind `failure`.
  Result<Response> Run(const std::vector<Arg>& args, const UntaggedHandler& handler, ErrorKind failure = ErrorKind::Protocol);
  Status WriteCommand(const std::string& tag, const std::vector<Arg>& args, const UntaggedHandler& handler, std::optional<Response>& early);
  // Reads to the tagged answer of one of `tags` (commands sent and not answered yet); untagged
  // responses go to `handler` first.
  Result<Response> Await(std::span<const std::string> tags, const UntaggedHandler& handler);
  void HandleUnsolicited(Response& r);
  void Deliver(Update u);
  void HandOverHeldUpdates();
  Status Fault(Error e);
  Result<Arg> MailboxArg(std::string_view name);
  std::string NextTag();
  void NoteCapabilities(const std::vector<Value>& values);

  void NoteListed(const MailboxInfo& box);

  std::unique_ptr<net::Stream> stream_;
  std::string host_;
  uint16_t port_ = 0;
  // The server and login this connection speaks for ("" before a login): whose raw mailbox
  // names it sends back as they were listed.
  std::string server_key_;
  Framer framer_;
  std::atomic<State> state_{State::NotAuthenticated};
  std::atomic<bool> broken_{false};
  std::optional<std::set<std::string>> caps_;
  std::optional<Namespace> namespace_;
  mutable std::mutex selected_mu_;
  std::optional<MailboxStatus> selected_;
  uint64_t tag_counter_ = 0;
  std::mutex updates_mu_;
  std::shared_ptr<UpdateQueue> updates_;
  std::atomic<bool> idling_{false};
  // While an IDLE reads, notices wait here until the bytes read so far are used up; only the
  // thread running the IDLE touches them.
  bool holding_updates_ = false;
  std::vector<Update> held_updates_;
};

}  // namespace kez::imap
