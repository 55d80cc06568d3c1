// A loopback relay in front of an IMAP server (plain connections) that makes it look like a server
// without UIDPLUS, as many still are: UIDPLUS is taken out of the capabilities the server lists,
// and the COPYUID and APPENDUID codes out of its answers. Everything else passes as it came.
#pragma once
#include <cstdint>
#include <regex>
#include <string>

#include "support/held_proxy.h"

namespace kez::testing {

class NoUidplusRelay {
 public:
  explicit NoUidplusRelay(uint16_t upstream) : relay_(upstream, HeldProxy::LineRewrite(), HeldProxy::LineRewrite(&Rewrite)) {}
  uint16_t port() const { return relay_.port(); }

  // One line of the server's as a server without UIDPLUS would send it.
  static std::string Rewrite(const std::string& line) {
    static const std::regex codes(R"(\[(COPYUID|APPENDUID) [^\]]*\] ?)", std::regex::icase);
    static const std::regex capability(R"( UIDPLUS(?=[ \]\r]))", std::regex::icase);
    std::string out = std::regex_replace(line, codes, "");
    if (out.find("CAPABILITY") != std::string::npos) out = std::regex_replace(out, capability, "");
    return out;
  }

 private:
  HeldProxy relay_;
};

}  // namespace kez::testing
