// Shared steps of the service API operations: their diagnostics, executor errors in the labelled
// or bare form, and the one reading of an answer into a reply. Internal to the module.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "service/api.h"
#include "service/api_json.h"

namespace kez::service::ops {

enum class Form { Labelled, Bare };
// Which diagnostics lines an operation writes to the log: none; its "returned" line; that line
// and the exchange's outcome (with or without the body: some answers carry tokens); or that line
// and the answer's body.
enum class Trace { None, Label, Outcome, OutcomeWithoutBody, Body };

// How an operation reads its answer.
struct Op {
  std::string name;  // the operation, and its subject where it has one ("DeleteEmailServer 51")
  int success;       // the one status that gives the success value
  Form form = Form::Bare;
  Trace trace = Trace::None;
};

void TraceAnswer(const Op& op, const ApiResult& r);

inline error::CommonError ExecutorError(Form form, const std::string& text) {
  if (form == Form::Labelled) return {"Api Error", text};
  return {text, ""};
}

inline error::CommonError EncodingError() { return {"JSON encoding Error", "JSON encoding Error"}; }

// A value that cannot stand in the request path.
inline error::CommonError PathError(Form form, const std::string& what) {
  return ExecutorError(form, "invalid " + what + " for the request path");
}

// A reply for a call that was never sent: the error record, status 0, no token.
template <class Out>
Out NotSent(error::CommonError e) {
  Out out;
  out.Error = std::move(e);
  return out;
}

// No answer of the operation's own besides its success status.
struct NoOwnAnswer {
  template <class Out>
  bool operator()(const ApiResult&, Out&) const {
    return false;
  }
};

// Reads one answer into a record or done reply (`Out` is a Reply or derives from one): an
// executor error text gives the error record in the operation's form; the success status gives
// the decoded value (yes for a done reply) with the renewed token; `own` may claim any other
// status for an answer of the operation's own; the rest give the service's error body.
template <class Out, class Own = NoOwnAnswer>
Out Settle(const ApiResult& r, const Op& op, Own&& own = {}) {
  using T = typename decltype(Out::Value)::value_type;
  using E = typename decltype(Out::Error)::value_type;
  TraceAnswer(op, r);
  Out out;
  out.Status = r.StatusCode;
  if (!r.Error.empty()) {
    error::CommonError e = ExecutorError(op.form, r.Error);
    out.Error = E{std::move(e.Error), std::move(e.ErrorDescription)};
  } else if (r.StatusCode == op.success) {
    T value{};
    if constexpr (std::is_same_v<T, bool>) {
      value = true;
    } else {
      json::Decode(r.Response, value);
    }
    out.Value = std::move(value);
    out.Renewed = r.NewAccessToken;
  } else if (!own(r, out)) {
    E e{};
    json::Decode(r.Response, e);
    out.Error = std::move(e);
  }
  return out;
}

// A yes/no reply: yes exactly on the success status; the renewed token whatever the answer.
inline YesNo SettleYesNo(const ApiResult& r, const Op& op) {
  TraceAnswer(op, r);
  YesNo out;
  out.Status = r.StatusCode;
  out.Renewed = r.NewAccessToken;
  out.Yes = r.Error.empty() && r.StatusCode == op.success;
  return out;
}

// Sends a request record (or a map of texts) as the JSON body of a bearer call and settles the
// answer; a record that cannot be encoded is not sent.
template <class Out, class Body, class Own = NoOwnAnswer>
Out SendBody(const std::string& method, const std::string& path, const std::string& access,
             const std::string& refresh, const Body& body, const Op& op, Own&& own = {}) {
  auto encoded = json::Encode(body);
  if (!encoded) return NotSent<Out>(EncodingError());
  return Settle<Out>(ExecuteAuthJsonStringRetry(method, path, access, refresh, *encoded), op, std::forward<Own>(own));
}

// Path values: ids are decimal; other values must be plain tokens (letters, digits, "-", "_",
// ".", "~"; not "." or "..") and are escaped all the same.
bool IsPathToken(std::string_view value);
// The standard base64 form (with "=" pads) of a value as one escaped path segment.
std::string Base64Segment(std::string_view value);
inline std::string Id(int64_t id) { return std::to_string(id); }

}  // namespace kez::service::ops
