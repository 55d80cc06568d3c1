// Shared steps of the service API operations: diagnostics, the status out-value, executor
// errors in their labelled or bare form, and the three result kinds. Internal to the module.
#pragma once
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "service/api.h"
#include "service/api_json.h"

namespace kez::service::ops {

enum class Form { Labelled, Bare };
enum class Print { None, Label, LabelOutcome, LabelBody };

inline void Diagnostics(const std::string& label, Print print, const ApiResult& r) {
  if (print == Print::None) return;
  std::cout << label << "\n";
  if (print == Print::LabelOutcome) std::cout << r.OutcomeText() << "\n";
  if (print == Print::LabelBody) std::cout << r.Response << "\n";
  std::cout << std::flush;
}

inline std::string Label(std::string_view name) { return std::string(name) + " returned"; }
inline std::string Label(std::string_view name, int64_t id) {
  return std::string(name) + "(" + std::to_string(id) + ") returned";
}

inline error::CommonError ExecutorError(Form form, const std::string& text) {
  if (form == Form::Labelled) return {"Api Error", text};
  return {text, ""};
}

inline error::CommonError EncodingError() { return {"JSON encoding Error", "JSON encoding Error"}; }

// A value that cannot stand in the request path: nothing is sent and the status is untouched.
inline error::CommonError PathError(Form form, const std::string& what) {
  return ExecutorError(form, "invalid " + what + " for the request path");
}

template <class T, class E = error::CommonError>
Reply<T, E> RecordResult(const ApiResult& r, int success, Form form, const std::string& label, Print print,
                         int& status) {
  Diagnostics(label, print, r);
  status = r.StatusCode;
  Reply<T, E> out;
  if (!r.Error.empty()) {
    error::CommonError e = ExecutorError(form, r.Error);
    out.Error = E{e.Error, e.ErrorDescription};
    return out;
  }
  if (r.StatusCode == success) {
    T value{};
    json::Decode(r.Response, value);
    out.Value = std::move(value);
    out.Renewed = r.NewAccessToken;
    return out;
  }
  E e{};
  json::Decode(r.Response, e);
  out.Error = std::move(e);
  return out;
}

inline Done DoneResult(const ApiResult& r, int success, Form form, const std::string& label, Print print,
                       int& status) {
  Diagnostics(label, print, r);
  status = r.StatusCode;
  Done out;
  if (!r.Error.empty()) {
    out.Error = ExecutorError(form, r.Error);
  } else if (r.StatusCode == success) {
    out.Value = true;
    out.Renewed = r.NewAccessToken;
  } else {
    error::CommonError e;
    json::Decode(r.Response, e);
    out.Error = std::move(e);
  }
  return out;
}

inline YesNo YesNoResult(const ApiResult& r, int success, const std::string& label, Print print, int& status) {
  Diagnostics(label, print, r);
  status = r.StatusCode;
  return YesNo{r.Error.empty() && r.StatusCode == success, r.NewAccessToken};
}

// Path values: ids are decimal; other values must be plain tokens (letters, digits, "-", "_",
// ".", "~"; not "." or "..") and are escaped all the same.
bool IsPathToken(std::string_view value);
// The standard base64 form (with "=" pads) of a value as one escaped path segment.
std::string Base64Segment(std::string_view value);

}  // namespace kez::service::ops
