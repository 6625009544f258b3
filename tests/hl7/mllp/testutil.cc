#include "hl7/mllp/testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace varnel::hl7::mllp::testing {

size_t StringStream::Read(char* data, size_t size, const util::Context&) {
  ++reads;
  size_t n = std::min({size, chunk_, input_.size() - pos_});
  std::copy_n(input_.data() + pos_, n, data);
  pos_ += n;
  return n;
}

ScriptedPeer::ScriptedPeer(Script script) : socket_("127.0.0.1:0"), script_(std::move(script)) {
  accept_ = std::thread([this] {
    for (;;) {
      int fd = socket_.Accept();
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int index = accepted_++;
      std::shared_ptr<Conn> conn = ServerConn(fd, nullptr);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, index] {
        try {
          script_(*conn, index);
        } catch (const std::exception&) {
          // The test sees the effect on its own side.
        }
      });
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  stopping_ = true;
  socket_.Shutdown();
  accept_.join();
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->Shutdown();
  for (auto& t : threads_) t.join();
}

std::unique_ptr<Conn> DialPlain(const std::string& address) {
  return Dial(address, nullptr, std::chrono::seconds(5), util::Context());
}

namespace {

void MustRun(const std::string& command) {
  int status = 0;
  std::string out = RunCommand(command + " 2>&1", &status);
  if (status != 0) throw errors::Errorf("{} failed: {}", command, out);
}

Certificates MakeCertificates() {
  Certificates c;
  char tmpl[] = "/tmp/mllp-certs-XXXXXX";
  c.dir = ::mkdtemp(tmpl);
  auto path = [&](const char* name) { return c.dir + "/" + name; };
  c.ca = path("ca.pem");
  c.ca_key = path("ca.key");
  c.server_cert = path("server.pem");
  c.server_key = path("server.key");
  c.client_cert = path("client.pem");
  c.client_key = path("client.key");
  c.other_ca = path("other-ca.pem");
  c.ip_only_cert = path("ip-only.pem");
  c.ip_only_key = path("ip-only.key");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  MustRun(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj /CN=test-ca", ec, c.ca_key, c.ca));
  MustRun(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj /CN=other-ca", ec,
                      path("other-ca.key"), c.other_ca));
  auto leaf = [&](const std::string& cert, const std::string& key, const std::string& cn, const std::string& ext) {
    std::string csr = cert + ".csr";
    std::string extfile = cert + ".ext";
    MustRun(fmt::format("openssl req {} -keyout {} -out {} -subj /CN={}", ec, key, csr, cn));
    MustRun(fmt::format("printf '%s\\n' '{}' > {}", ext, extfile));
    MustRun(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}", csr,
                        c.ca, c.ca_key, cert, extfile));
  };
  leaf(c.server_cert, c.server_key, "server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
  leaf(c.ip_only_cert, c.ip_only_key, "ip-only", "subjectAltName=IP:127.0.0.1");
  leaf(c.client_cert, c.client_key, "client", "extendedKeyUsage=clientAuth");
  return c;
}

}  // namespace

const Certificates& Certs() {
  static const Certificates certs = MakeCertificates();
  return certs;
}

class LogCapture::Handler final : public util::logging::Handler {
 public:
  bool Enabled(util::logging::Level) const override { return true; }
  void Handle(const util::logging::Record& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  std::shared_ptr<util::logging::Handler> WithAttrs(std::vector<util::logging::Attr>) const override {
    return nullptr;
  }
  std::shared_ptr<util::logging::Handler> WithGroup(std::string) const override { return nullptr; }
  mutable std::mutex mu;
  std::vector<util::logging::Record> records;
};

LogCapture::LogCapture()
    : handler_(std::make_shared<Handler>()), previous_(util::logging::DefaultHandler()) {
  util::logging::SetDefault(handler_);
}

LogCapture::~LogCapture() {
  if (previous_) util::logging::SetDefault(previous_);
}

std::vector<util::logging::Record> LogCapture::Records() const {
  std::lock_guard lock(handler_->mu);
  return handler_->records;
}

std::optional<util::logging::Record> LogCapture::Find(std::string_view message) const {
  for (auto& r : Records()) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

std::string AttrText(const util::logging::Record& record, std::string_view key) {
  for (auto& a : record.attrs) {
    if (a.key == key) return util::logging::ValueText(a.value);
  }
  return "<absent>";
}

bool RecordingLogger::WaitFor(const std::string& text) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  });
}

}  // namespace varnel::hl7::mllp::testing
