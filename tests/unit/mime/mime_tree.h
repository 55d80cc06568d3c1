// Test helper: parses a rendered message with GMime and describes its tree, so tests compare
// structure and decoded content rather than our own bytes.
#pragma once
#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace kez::mime::testing {

// A string stays empty when its header is absent. content and raw also stay empty if GMime gives
// the part no data wrapper.
struct PartInfo {
  std::string type;       // "text/plain"
  std::string filename;   // decoded by GMime
  std::string disposition;
  std::string content_id;
  std::string encoding;   // Content-Transfer-Encoding as declared
  std::string content;    // decoded bytes
  std::string raw;        // the part's body bytes as they stand in the message
};

// leaves follows the depth-first order of tree, so in the example below leaves[0] is the
// text/plain part and leaves[2] the image. While ok is false the other fields are empty.
struct Parsed {
  std::string tree;  // "multipart/related[multipart/alternative[text/plain,text/html],image/png]"
  std::vector<PartInfo> leaves;
  std::string subject, from, to;
  bool ok = false;
};

inline std::string TypeOf(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
}

// Copies the bytes out, because the array belongs to the stream and goes away with it. Passing the
// length keeps NUL bytes of binary parts.
inline std::string StreamText(GMimeStream* s) {
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  return std::string(reinterpret_cast<char*>(arr->data), arr->len);
}

inline void Walk(GMimeObject* o, Parsed& p) {
  p.tree += TypeOf(o);
  if (GMIME_IS_MULTIPART(o)) {
    p.tree += "[";
    int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
    for (int i = 0; i < n; ++i) {
      if (i) p.tree += ",";
      Walk(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), p);
    }
    p.tree += "]";
    return;
  }
  // A message/rfc822 child is neither a multipart nor a part: its type is in tree, but it adds no
  // leaf and its inner message is not walked.
  if (!GMIME_IS_PART(o)) return;
  GMimePart* part = GMIME_PART(o);
  PartInfo info;
  info.type = TypeOf(o);
  if (const char* f = g_mime_part_get_filename(part)) info.filename = f;
  if (const char* d = g_mime_object_get_disposition(o)) info.disposition = d;
  if (const char* c = g_mime_object_get_content_id(o)) info.content_id = c;
  if (const char* e = g_mime_object_get_header(o, "Content-Transfer-Encoding")) info.encoding = e;
  if (GMimeDataWrapper* w = g_mime_part_get_content(part)) {
    GMimeStream* dec = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(w, dec);
    info.content = StreamText(dec);
    g_object_unref(dec);
    GMimeStream* raw = g_mime_data_wrapper_get_stream(w);
    // The wrapper owns this stream, so it is not unreffed here. Rewinding makes the copy start at
    // the first byte, wherever decoding left the position.
    g_mime_stream_reset(raw);
    GMimeStream* copy = g_mime_stream_mem_new();
    g_mime_stream_write_to_stream(raw, copy);
    info.raw = StreamText(copy);
    g_object_unref(copy);
  }
  p.leaves.push_back(info);
}

inline Parsed ParseWithGmime(const std::string& bytes) {
  // The static makes g_mime_init run once, before the first parse; the comma supplies a value
  // because the call returns void.
  static bool init = (g_mime_init(), true);
  (void)init;
  Parsed p;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  if (m) {
    p.ok = true;
    if (const char* subj = g_mime_message_get_subject(m)) p.subject = subj;
    InternetAddressList* from = g_mime_message_get_from(m);
    if (from) {
      // The list is borrowed from the message, but the returned string must be freed here.
      char* t = internet_address_list_to_string(from, nullptr, FALSE);
      if (t) p.from = t;
      g_free(t);
    }
    InternetAddressList* to = g_mime_message_get_to(m);
    if (to) {
      char* t = internet_address_list_to_string(to, nullptr, FALSE);
      if (t) p.to = t;
      g_free(t);
    }
    Walk(g_mime_message_get_mime_part(m), p);
    g_object_unref(m);
  }
  g_object_unref(parser);
  g_object_unref(s);
  return p;
}

}  // namespace kez::mime::testing
