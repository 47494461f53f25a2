// wss:// and https:// with a test CA. The process moves into a private mount namespace and
// mounts a tmpfs over /etc/ssl, so that the CA the agent trusts ("/etc/ssl/cert.pem", and
// libcurl's own store below it) is the test's, without touching the host.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include "ws_fixture.h"

namespace {

// Becomes true only after SetUpTestSuite has entered its own mount namespace and mounted the
// tmpfs. While it is false, SetUp skips every test, so no test writes to the host's /etc/ssl.
bool g_namespace_ready = false;
// Holds the failing call and its errno text, which SetUp puts in the skip message.
std::string g_namespace_error;

// Runs a command to completion; true when it exited with 0.
bool run(const std::vector<std::string>& argv, const std::string& log) {
  // True only when wait_exit reports an exit code of 0 within 60 seconds; any other result counts
  // as failure.
  child_process p(argv, log);
  return p.wait_exit(std::chrono::seconds(60)) == 0;
}

// Holds two self-signed CAs and a server key pair signed by the first. The second CA signs
// nothing, so trusting only it leaves the server's chain unverifiable.
struct test_pki {
  std::string ca, ca_key, other_ca, other_key, cert, key;
};

// Writes a self-signed P-256 certificate and key, valid two days, with CA:TRUE and keyCertSign so
// it can sign the server certificate. The output paths are filled even when openssl fails, and
// openssl's output goes to name.log.
bool make_ca(const sandbox_dir& dir, const std::string& name, std::string* pem, std::string* key) {
  *pem = dir.file(name + ".pem");
  *key = dir.file(name + ".key");
  return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", *key, "-out", *pem, "-days", "2", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             dir.file(name + ".log"));
}

// Works in order: the test CA, the other CA, then a server key and CSR, then the signature by the
// test CA. It stops at the first failing step.
bool make_pki(const sandbox_dir& dir, test_pki* pki) {
  if (!make_ca(dir, "kc-test-ca", &pki->ca, &pki->ca_key)) return false;
  if (!make_ca(dir, "kc-other-ca", &pki->other_ca, &pki->other_key)) return false;
  pki->key = dir.file("server.key");
  pki->cert = dir.file("server.pem");
  std::string csr = dir.file("server.csr"), ext = dir.file("server.ext");
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
  // The two runs are chained by &&, so no signing is attempted without a CSR. -CAcreateserial
  // writes a serial file next to the CA.
  return run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", pki->key, "-out", csr, "-subj", "/CN=127.0.0.1"},
             dir.file("csr.log")) &&
         run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", pki->ca, "-CAkey", pki->ca_key,
              "-CAcreateserial", "-out", pki->cert, "-days", "2", "-extfile", ext},
             dir.file("sign.log"));
}

// Makes `pem` the only CA this process trusts: at the platform's path and in libcurl's store.
void trust_only(const std::string& pem) {
  // All writes land under the tmpfs mounted in SetUpTestSuite, so this must only run after SetUp
  // has confirmed the namespace is ready.
  std::string ca = read_file(pem);
  write_file("/etc/ssl/cert.pem", ca);
  // The tmpfs persists for the whole suite, so on later tests the folder already exists and mkdir
  // fails harmlessly. write_file then overwrites the bundle from the previous test.
  mkdir("/etc/ssl/certs", 0755);
  write_file("/etc/ssl/certs/ca-certificates.crt", ca);
}

class WsTlsTest : public ::testing::Test {
 protected:
  // Runs once per suite, before any SetUp.
  static void SetUpTestSuite() {
    // openssl reads its configuration from /etc/ssl; keep it visible under the tmpfs.
    const std::string openssl_cnf = read_file("/etc/ssl/openssl.cnf");
    // Unsharing the mount namespace needs privilege. On failure the suite is skipped with the
    // reason instead of failing.
    if (unshare(CLONE_NEWNS) != 0) {
      g_namespace_error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return;
    }
    // Making / recursively private first keeps the tmpfs mount from propagating to the host when /
    // is a shared mount. Because of the short-circuiting ||, the tmpfs is never mounted if this
    // first call fails.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc/ssl", "tmpfs", 0, "size=4m,mode=0755") != 0) {
      g_namespace_error = std::string("mount: ") + strerror(errno);
      return;
    }
    if (!openssl_cnf.empty()) write_file("/etc/ssl/openssl.cnf", openssl_cnf);
    g_namespace_ready = true;
  }

  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body as well.
    if (!g_namespace_ready) GTEST_SKIP() << "no private mount namespace: " << g_namespace_error;
    // A fresh PKI is built in each test's own sandbox folder.
    ASSERT_TRUE(make_pki(dir_, &pki_));
    fake_service_options o;
    o.restaurants = {"r1:secret-key-1"};
    o.tls_cert = pki_.cert;
    o.tls_key = pki_.key;
    o.ca_file = pki_.ca;
    svc_ = std::make_unique<fake_service>(dir_.file("svc.log"), o);
    ASSERT_TRUE(svc_->ok()) << svc_->log();
    ASSERT_EQ(svc_->ws_url().rfind("wss://", 0), 0u);
  }

  sandbox_dir dir_;
  test_pki pki_;
  std::unique_ptr<fake_service> svc_;
};

TEST_F(WsTlsTest, ConnectsOverTlsWhenTheCaIsTrusted) {
  // Trust is set before the agent starts, so its first connection already sees only this CA.
  trust_only(pki_.ca);
  stderr_capture log(dir_.file("agent.log"));
  ws_client_harness agent(dir_);
  agent.configure(svc_->ws_url());
  agent.start();
  auto auth = svc_->wait_frames("auth", 1, 15);
  ASSERT_EQ(auth.size(), 1u) << log.text();
  EXPECT_EQ(svc_->wait_frames("config_sync", 1, 10).size(), 1u);
  EXPECT_NE(log.text().find("[ws] INFO: WebSocket connected"), std::string::npos);
  ASSERT_TRUE(svc_->push(R"({"type":"print_job","order_id":"TLS-1"})"));
  // The pushed print_job must reach record_print_job, giving exactly one recorded call.
  ASSERT_TRUE(wait_until([] { return g_handlers.snapshot().size() == 1; }, 10));
  agent.stop();

  // The REST calls verify the same way.
  char base[512];
  derive_api_base_url(svc_->ws_url().c_str(), base);
  EXPECT_EQ(std::string(base).rfind("https://127.0.0.1:", 0), 0u);
  // With the trusted CA these REST calls return 0. The next test expects -1 from the same calls,
  // which shows they verify against the same store.
  EXPECT_EQ(updater_check(base), 0);
  cJSON* menu = nullptr;
  EXPECT_EQ(api_get_authenticated(base, "/api/print-client/r1/menu", "secret-key-1", &menu), 0);
  cJSON_Delete(menu);
}

TEST_F(WsTlsTest, FailsToConnectWhenTheCaIsNotTrusted) {
  // Only the unrelated CA is trusted, so no chain to the server's issuer can be built.
  trust_only(pki_.other_ca);
  stderr_capture log(dir_.file("agent.log"));
  ws_client_harness agent(dir_);
  agent.configure(svc_->ws_url());
  agent.start();
  ASSERT_TRUE(log.wait_for("[ws] ERROR: WebSocket connect failed: ", 15));
  // This is libcurl's error text for a failed peer verification.
  EXPECT_NE(log.text().find("WebSocket connect failed: SSL peer certificate or SSH remote key was not OK"),
            std::string::npos)
      << log.text();
  // After the failure, the client schedules a retry 1000 ms later.
  EXPECT_TRUE(log.wait_for("[ws] INFO: Reconnecting in 1000 ms", 5));
  agent.stop();
  // Counting with authenticated_only false shows the service recorded no connection of any kind.
  EXPECT_EQ(connection_count(*svc_, false), 0);

  char base[512];
  derive_api_base_url(svc_->ws_url().c_str(), base);
  EXPECT_EQ(updater_check(base), -1);
  client_config cfg{};
  config_init_defaults(&cfg);
  // Activation fails with any code because TLS verification fails first, as the curl error in the
  // log shows.
  EXPECT_EQ(activate_with_setup_code(&cfg, base, "ANY"), -1);
  EXPECT_NE(log.text().find("[activate] ERROR: curl error: SSL peer certificate or SSH remote key was not OK"),
            std::string::npos);
  cJSON_Delete(cfg.sections);
}

}  // namespace
