// The iMedOne test double (imedone_double.py) run as a child process, with
// its control interface. See README.md in this folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::imedone::testing {

class IMedOneDouble {
 public:
  using Json = nlohmann::json;

  // Starts the double and waits until it has printed its port.
  IMedOneDouble();
  // Ends the double (and only it) and reaps it.
  ~IMedOneDouble();
  IMedOneDouble(const IMedOneDouble&) = delete;
  IMedOneDouble& operator=(const IMedOneDouble&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(std::string_view path = "") const;

  // One call of the control interface: GET without a body, POST with one.
  // Throws unless the double answers 200.
  Json Control(std::string_view name, const Json* body = nullptr) const;
  Json Post(std::string_view name, const Json& body) const { return Control(name, &body); }

  void Reset() const { Post("reset", Json::object()); }
  // The outcome of the next requests (see README.md).
  void Script(const Json& outcome) const { Post("script", outcome); }
  // Every iMedOne call received since the last reset, in order.
  std::vector<Json> Requests() const;
  // The operations ("LoginInAppServer", "GetFreeSlots", …) of Requests().
  std::vector<std::string> Operations() const;
  // The session ids handed out and still valid.
  std::vector<std::string> Sessions() const;

 private:
  void Stop();

  pid_t pid_ = -1;
  int stdin_ = -1;  // the double ends when this closes
  int port_ = 0;
};

}  // namespace varnel::imedone::testing
