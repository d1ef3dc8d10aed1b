#pragma once
// An outgoing relay of the test's own on loopback: SMTP with STARTTLS (or
// TLS from the first byte), AUTH PLAIN, and the messages it accepted. It can
// be stopped and started again on the same port, as a relay that goes down
// and comes back.

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestRelay {
 public:
  // cert and key: PEM files of the relay's certificate.
  TestRelay(std::string cert, std::string key, bool implicitTls = false);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int Port() const { return port_; }  // chosen once, kept across Stop/Start
  void Start();
  void Stop();
  std::vector<std::string> Messages();
  int Connections() const { return connections_; }

 private:
  void Serve(int listenFd);
  void Session(int fd);

  std::string cert_, key_;
  bool implicit_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  SSL_CTX* ctx_ = nullptr;
};

// Writes a self-signed certificate for the name (and 127.0.0.1) to cert/key.
bool MakeCertificate(const std::string& name, const std::string& cert, const std::string& key);
