// `listen` forwarding to an HTTPS local server whose certificate comes from a
// test CA: refused by default, accepted with --ca-file or --insecure.
#include <mutex>
#include <thread>

#include <httplib.h>

#include "integration/forwarding_fixture.h"

namespace zv::test {
namespace {

using nlohmann::json;

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool.
struct TestCA {
  // Runs openssl three times in a fixed order: a self-signed CA with its key, then a server key
  // with a signing request, then the certificate the CA signs from that request. Each step reads
  // files written by an earlier one, so the steps can't be reordered.
  explicit TestCA(const TempDir& dir) : caPem(dir.file("ca.pem")), certPem(dir.file("cert.pem")),
                                        keyPem(dir.file("key.pem")) {
    // The client connects to an IP address, so the certificate needs an IP entry in
    // subjectAltName. The signing step takes it from this file through -extfile.
    writeWholeFile(dir.file("ext.cnf"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir.file("ca.key"), "-out", caPem, "-days", "2", "-subj", "/CN=zendrova test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPem, "-out",
         dir.file("cert.csr"), "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir.file("cert.csr"), "-CA", caPem, "-CAkey", dir.file("ca.key"),
         "-CAcreateserial", "-out", certPem, "-days", "2", "-extfile", dir.file("ext.cnf")},
    };
    for (const auto& args : steps) {
      RunOptions o;
      o.program = "/usr/bin/openssl";
      o.args = args;
      auto r = runProgram(o);
      // A failed step clears ok for good, even if a later one succeeds. The test then stops at its
      // ASSERT_TRUE on ok.
      ok = ok && r.exitCode == 0;
      if (r.exitCode != 0) ADD_FAILURE() << "openssl " << args[0] << ": " << r.err;
    }
  }
  std::string caPem, certPem, keyPem;
  bool ok = true;
};

// An HTTPS server on 127.0.0.1 that answers every POST with 200.
class HttpsTarget {
 public:
  HttpsTarget(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    // The handler runs on a server thread while the test reads paths(), hence the lock.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      res.set_content("secure", "text/plain");
    });
    // Binding happens before the thread starts, so port() is already valid when the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the body, not the initialiser list, because the handler uses mu_ and paths_,
    // which are declared after thread_.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpsTarget() {
    // stop() makes listen_after_bind() return. Without it the join below would wait forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can compare it while the server still
    // runs.
    return paths_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST_F(ForwardingTest, HttpsTargetNeedsTheTestCAOrInsecure) {
  TestCA ca(files);
  ASSERT_TRUE(ca.ok);
  HttpsTarget https(ca.certPem, ca.keyPem);
  ASSERT_GT(https.port(), 0);
  // The /in path is a prefix: a delivery for /hook should reach the server as /in/hook.
  const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/in";
  storeLogin();

  struct Case {
    std::vector<std::string> flags;
    // Status 0 means that no HTTP answer came back from the local server.
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"--ca-file", ca.caPem}, 200},
      {{"--insecure"}, 200},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> flags{"--forward-to", url};
    flags.insert(flags.end(), cases[i].flags.begin(), cases[i].flags.end());
    auto child = listenWith(flags);
    // Each round starts a new child, so round i asks for the connection with index i.
    auto p = peer(i);
    ASSERT_TRUE(p);
    auto got = deliverAll(*p, {deliverMessage("s" + std::to_string(i), "POST", "/hook", "{}")});
    ASSERT_EQ(got.size(), 1u);
    const json& resp = got.begin()->second;
    EXPECT_EQ(resp["status_code"], cases[i].status) << i << ": " << resp.dump();
    if (cases[i].status == 200) {
      EXPECT_EQ(resp["body"], "secure");
    } else {
      // The refusal must come from certificate checking, not from some other connection error.
      EXPECT_NE(resp.value("error", "").find("certificate"), std::string::npos) << resp.dump();
      EXPECT_TRUE(child->waitForOut("\x1b[31m[failed]\x1b[0m POST /hook", 10s)) << child->out();
    }
    const bool warned = child->out().find("warning: TLS certificates of HTTPS local targets are not verified "
                                          "(--insecure)\n") != std::string::npos;
    EXPECT_EQ(warned, cases[i].flags == std::vector<std::string>{"--insecure"}) << child->out();
    child->kill();
  }
  // Two entries for three rounds: the refused one never reached the handler.
  EXPECT_EQ(https.paths(), (std::vector<std::string>{"/in/hook", "/in/hook"}));

  writeWholeFile(files.file("not.pem"), "not a certificate");
  // An unusable CA file ends the command with exit code 1, so no peer is awaited here.
  auto r = runZv({"listen", "--forward-to", url, "--ca-file", files.file("not.pem")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("--ca-file " + files.file("not.pem") + ": no PEM certificate found"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zv::test
