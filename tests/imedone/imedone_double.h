// The iMedOne test double (imedone_double.py) run as a child process, with
// its control interface. See README.md in this folder. Test programs that
// use it link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"

namespace varnel::imedone::testing {

class IMedOneDouble {
 public:
  using Json = nlohmann::json;

  // Starts the double and waits until it has printed its port; it is
  // killed when the object goes.
  IMedOneDouble()
      : process_(::varnel::testing::kPython, {VARNEL_SOURCE_DIR "/tests/imedone/imedone_double.py"}),
        port_(std::stoi(process_.WaitForLine("port ", kStartLimit))) {}

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // One call of the control interface: GET without a body, POST with one.
  // Throws unless the double answers 200.
  Json Control(std::string_view name, const Json* body = nullptr) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    client.set_tcp_nodelay(true);
    const std::string path = "/_test/" + std::string(name);
    auto result = body != nullptr ? client.Post(path, body->dump(), "application/json") : client.Get(path);
    if (!result) throw std::runtime_error("iMedOne double: " + path + ": " + httplib::to_string(result.error()));
    if (result->status != 200) {
      throw std::runtime_error("iMedOne double: " + path + ": " + std::to_string(result->status) + " " +
                               result->body);
    }
    return Json::parse(result->body);
  }
  Json Post(std::string_view name, const Json& body) const { return Control(name, &body); }

  void Reset() const { Post("reset", Json::object()); }
  // The outcome of the next requests (see README.md).
  void Script(const Json& outcome) const { Post("script", outcome); }
  // Every iMedOne call received since the last reset, in order.
  std::vector<Json> Requests() const { return Control("requests").get<std::vector<Json>>(); }
  // The operations ("LoginInAppServer", "GetFreeSlots", …) of Requests().
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      out.push_back(r["operation"].is_string() ? r["operation"].get<std::string>() : "");
    }
    return out;
  }
  // The session ids handed out and still valid.
  std::vector<std::string> Sessions() const {
    std::vector<std::string> out;
    for (const auto& s : Control("sessions")) out.push_back(s["SessionID"].get<std::string>());
    return out;
  }

 private:
  // Generous: a loaded machine running the sanitizer build side by side may
  // take a while to start Python.
  static constexpr std::chrono::seconds kStartLimit{60};

  ::varnel::testing::Process process_;
  int port_;
};

}  // namespace varnel::imedone::testing
