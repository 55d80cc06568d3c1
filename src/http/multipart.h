// The program's one reader of multipart/form-data request bodies (file uploads), from the
// request's body or the private file an upload route streamed it to.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace kez::http {

struct MultipartPart {
  std::string name;      // the form field's name
  std::string filename;  // set for a file part
  std::string content_type;
  std::string data;
};

// Every part of a multipart/form-data body. The body is read in pieces and no part may hold
// more than `max_part_bytes`: reading stops at the first byte over it, with an error of kind
// Invalid that names the field. A body that is not multipart, or whose boundary never closes,
// is an error of kind Parse; an upload file that cannot be opened one of kind Io.
Result<std::vector<MultipartPart>> ReadMultipart(const Request& req, size_t max_part_bytes);

// The first part named `name`, or nullptr.
const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace kez::http
