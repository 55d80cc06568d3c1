// The answer head that `curl -D <file>` wrote: the status and headers of the last answer
// (after any "100 Continue"), as the REST tests read them.
#pragma once
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kez::testing {

struct CurlHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
};

inline CurlHead ReadCurlHead(const std::string& head_file) {
  CurlHead h;
  std::ifstream in(head_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      h.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      h.headers.clear();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h.headers.emplace_back(name, line.substr(colon + 2));
  }
  return h;
}

}  // namespace kez::testing
