// libFuzzer target: arbitrary bytes through the framer (fed in uneven pieces), the response
// parser and the FETCH/LIST readers, and the mailbox-name codec. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imap/mutf7.h"
#include "imap/response.h"
#include "imap/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kez::imap::Framer framer;
  size_t step = size > 0 ? (data[0] % 13) + 1 : 1;
  for (size_t i = 0; i < in.size(); i += step) {
    framer.Feed(in.substr(i, step));
    for (;;) {
      auto next = framer.Next();
      if (!next || !*next) break;
      auto r = kez::imap::ParseResponse(std::move(**next));
      if (!r) continue;
      if (r->name == "FETCH") {
        auto m = kez::imap::ParseFetch(*r);
        if (m && m->body_structure) {
          m->body_structure->Walk([](const kez::imap::BodyStructure& b, const std::string&) {
            (void)b.FileName();
            return true;
          });
        }
      } else if (r->name == "LIST") {
        (void)kez::imap::ParseList(*r);
      }
    }
  }
  if (auto enc = kez::imap::EncodeMailboxName(in)) (void)kez::imap::DecodeMailboxName(*enc);
  (void)kez::imap::DecodeMailboxName(in);
  (void)kez::imap::ParseInternalDate(in);
  return 0;
}
