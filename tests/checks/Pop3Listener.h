/*
 * Plays a small mailbox server on a thread that its constructor starts, so a test can drive a real
 * client against it and check what arrived. A test fills the box with Add, points the client at
 * Port and CaFile, then reads back the box, the lines and the counters. Serve hands one connection
 * after another to Session, which works on a copy of the box taken at login and writes deletions
 * back at QUIT. The test's thread and the server's share the box and the received lines under one
 * mutex.
 */
#pragma once
// A loopback POP3 server of the test's own: STLS with a certificate it makes
// for `kHost` (written to CaFile() for the client to trust), USER/PASS, STAT,
// UIDL, TOP, RETR, DELE (taking effect at QUIT). It serves one session at a
// time and counts the connections and logins it sees.

#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/checks/Listener.h"

namespace checks::test {

class Pop3Listener {
 public:
  static constexpr const char* kHost = "pop.loopback.test";

  // The certificate file and the listening port are ready before the thread starts, so a client
  // may connect as soon as the constructor returns.
  explicit Pop3Listener(std::string password) : password_(std::move(password)) {
    MakeCertificate();
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Pop3Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(tls_);
    std::remove(caFile_.c_str());
  }

  uint16_t Port() const { return port_; }
  const std::string& CaFile() const { return caFile_; }
  int Accepted() const { return accepted_; }
  int Logins() const { return logins_; }
  // Every line clients sent, as received (after STLS too).
  std::string Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  void Add(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    // The uid comes from a counter that only grows, so the uid of a removed message is not given
    // out again.
    box_.push_back({"uid" + std::to_string(++uids_), message});
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : box_) out.push_back(m.text);
    return out;
  }

 private:
  struct Message {
    std::string uid, text;
  };

  void MakeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Each entry splits at its first '=': the second gives basicConstraints and critical,CA:TRUE.
    // The first names the host a client checks; the second lets the self-signed certificate act as
    // its own root.
    for (const char* ext : {"subjectAltName=DNS:pop.loopback.test", "basicConstraints=critical,CA:TRUE"}) {
      std::string e = ext;
      size_t eq = e.find('=');
      X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &v3, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
      X509_add_ext(cert, x, -1);
      X509_EXTENSION_free(x);
    }
    X509_sign(cert, key, EVP_sha256());
    char path[] = "/tmp/sorvane-pop3-ca-XXXXXX";
    int fd = mkstemp(path);
    caFile_ = path;
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    fclose(f);
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_, cert);
    SSL_CTX_use_PrivateKey(tls_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      // poll shows only that some bytes came; SSL_accept and SSL_read may still block for the rest
      // of a record, and that would hold up the destructor's join.
      timeval tv{5, 0};  // no read of a session waits longer
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Session(c);
      close(c);
    }
  }

  // One session: lines in, replies out, over TLS after STLS.
  void Session(int c) {
    SSL* ssl = nullptr;
    std::vector<Message> view;  // the box as the session sees it
    std::vector<bool> deleted;
    bool in = false;
    auto send = [&](const std::string& s) {
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
      return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    // Turns an argument into a message number, or 0 if it is not a number, out of range or already
    // deleted. atol stops at the space, so "2 0" from TOP gives 2.
    auto number = [&](const std::string& arg) -> long {
      long n = std::atol(arg.c_str());
      return n >= 1 && n <= static_cast<long>(view.size()) && !deleted[n - 1] ? n : 0;
    };
    send("+OK pop3 listener ready\r\n");
    std::string pending;
    char buf[4096];
    for (int lines = 0, idle = 0; lines < 1000 && idle < 100 && !stop_;) {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll would miss
      // them; it is asked only when none are held.
      if (!ssl || SSL_pending(ssl) == 0) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          ++idle;  // a client silent for 5 s is left
          continue;
        }
      }
      idle = 0;
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(c, buf, sizeof buf, 0));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // One read may bring several lines or half of one: from "STAT\r\nUI", STAT is handled and UI
      // stays for the next read.
      for (size_t nl; (nl = pending.find("\r\n")) != std::string::npos; ++lines) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_ += line + "\n";
        }
        std::string cmd = line.substr(0, line.find(' '));
        std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        std::string reply;
        if (cmd == "CAPA") {
          reply = std::string("+OK\r\n") + (ssl ? "" : "STLS\r\n") + "USER\r\nUIDL\r\nTOP\r\n.\r\n";
        } else if (cmd == "STLS" && !ssl) {
          send("+OK begin TLS\r\n");
          ssl = SSL_new(tls_);
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) <= 0) break;
          continue;
        } else if (cmd == "USER") {
          reply = "+OK\r\n";
        } else if (cmd == "PASS") {
          ++logins_;
          in = ssl && arg == password_;
          if (in) {
            std::lock_guard<std::mutex> lock(mu_);
            // This copy fixes the message numbers for the session: a message added later shows at
            // the next login.
            view = box_;
            deleted.assign(view.size(), false);
          }
          reply = in ? "+OK logged in\r\n" : "-ERR [AUTH] denied\r\n";
        } else if (cmd == "QUIT") {
          std::lock_guard<std::mutex> lock(mu_);
          // Matched by uid, since positions in the box shift as messages are erased and Add may
          // have appended more. A session that drops without QUIT removes nothing.
          for (size_t i = 0; i < view.size(); ++i) {
            if (!deleted[i]) continue;
            for (auto m = box_.begin(); m != box_.end(); ++m) {
              if (m->uid == view[i].uid) {
                box_.erase(m);
                break;
              }
            }
          }
          send("+OK bye\r\n");
          break;
        } else if (!in) {
          reply = "-ERR log in first\r\n";
        } else if (cmd == "STAT") {
          reply = "+OK " + std::to_string(view.size()) + " 0\r\n";
        } else if (cmd == "UIDL" && arg.empty()) {
          reply = "+OK\r\n";
          for (size_t i = 0; i < view.size(); ++i) {
            if (!deleted[i]) reply += std::to_string(i + 1) + " " + view[i].uid + "\r\n";
          }
          reply += ".\r\n";
        } else if (long k = number(arg); k && cmd == "UIDL") {
          reply = "+OK " + std::to_string(k) + " " + view[k - 1].uid + "\r\n";
        } else if (k && (cmd == "TOP" || cmd == "RETR")) {
          const std::string& text = view[k - 1].text;
          // The 4 keeps the blank line that ends the headers: in "A: b\r\n\r\nhi" it is found at
          // 4, so 8 characters go out. The line count of TOP is not used.
          std::string part = cmd == "TOP" ? text.substr(0, text.find("\r\n\r\n") + 4) : text;
          // The closing dot must stand on its own line, so a CRLF is added if the text lacks one
          // at its end.
          reply = "+OK\r\n" + part + (part.size() >= 2 && part.compare(part.size() - 2, 2, "\r\n") == 0 ? "" : "\r\n") + ".\r\n";
        } else if (k && cmd == "DELE") {
          deleted[k - 1] = true;
          reply = "+OK\r\n";
        } else {
          reply = "-ERR\r\n";
        }
        if (!send(reply)) break;
      }
      if (pending.size() > 65536) break;
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  std::string password_;
  std::string caFile_;
  SSL_CTX* tls_ = nullptr;
  // Guards box_, uids_ and received_.
  mutable std::mutex mu_;
  std::vector<Message> box_;
  int uids_ = 0;
  std::string received_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, logins_{0};
  std::thread thread_;
};

}  // namespace checks::test
