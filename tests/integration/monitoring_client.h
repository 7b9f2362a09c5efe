// The monitoring endpoint as the tests ask it: one GET, and the samples of a
// scrape.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace hollenby::test {

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
};

inline HttpResult HttpGet(std::uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body};
}

// Samples by series ("name{labels}"), from the text exposition format.
inline std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace hollenby::test
