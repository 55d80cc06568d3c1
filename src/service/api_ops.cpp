// Diagnostics lines of the service operations and the path values they accept.
#include "service/api_ops.h"

#include "net/http_client.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::service::ops {

// Settle and SettleYesNo call this before they interpret the answer, so failed exchanges are
// traced too.
void TraceAnswer(const Op& op, const ApiResult& r) {
  if (op.trace == Trace::None) return;
  const std::string head = "[" + op.name + "]";
  log::Info(head, "returned");
  switch (op.trace) {
    case Trace::Outcome:
      log::Info(head, r.OutcomeText(true));
      break;
    case Trace::OutcomeWithoutBody:
      log::Info(head, r.OutcomeText(false));
      break;
    case Trace::Body:
      log::Info(head, r.Response);
      break;
    default:
      break;
  }
}

// Bytes above 127 fall in none of the ranges, so UTF-8 letters are refused, as are "a/b" and
// "a%2F".
bool IsPathToken(std::string_view value) {
  // Both dot names would pass the character test below but mean a step within a URL path; "..." is
  // accepted.
  if (value.empty() || value == "." || value == "..") return false;
  for (unsigned char ch : value) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.' || ch == '~';
    if (!ok) return false;
  }
  return true;
}

// Standard base64 may contain "/", which unescaped would split the value into two segments.
std::string Base64Segment(std::string_view value) { return net::PathEscape(Base64Encode(value)); }

}  // namespace kez::service::ops
