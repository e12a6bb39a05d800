#pragma once

// Test fixtures: certificates made with the openssl tool into a temporary
// directory, and an `openssl s_server` started and stopped by the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace platform::tls::testing {

// ca.pem/key; int.pem/key (intermediate under ca); leaf.pem/key (under int,
// DNS localhost, IP 127.0.0.1 and ::1); chain.pem (leaf + int); other.pem/key
// (under ca, DNS other.example); cn.pem/key (under ca, common name localhost
// and no alternative names); cnmix.pem (cn.key, common name localhost, DNS
// other.example); self.pem/key (self-signed, localhost);
// enc.key (leaf.key with legacy encryption, passphrase "secret"); enc8.key
// (leaf.key as encrypted PKCS#8, passphrase "secret"); client.pem/key (under
// ca); expired.pem/key (under ca, DNS localhost, expired a day ago).
inline std::filesystem::path MakeCerts() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("skerry_certs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(d / "leaf.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(d / "other.ext") << "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n";
    std::ofstream(d / "client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string script =
        "set -e; cd '" + d.string() + "'; K='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes';"
        "openssl req -x509 $K -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "openssl req $K -keyout int.key -out int.csr -subj '/CN=Test Intermediate';"
        "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem -days 30 -extfile ca.ext;"
        "openssl req $K -keyout leaf.key -out leaf.csr -subj '/CN=localhost';"
        "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -out leaf.pem -days 30 -extfile leaf.ext;"
        "cat leaf.pem int.pem > chain.pem;"
        "openssl req $K -keyout other.key -out other.csr -subj '/CN=other.example';"
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 30 -extfile other.ext;"
        "openssl req $K -keyout client.key -out client.csr -subj '/CN=client';"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30 -extfile client.ext;"
        "openssl req $K -keyout cn.key -out cn.csr -subj '/CN=localhost';"
        "openssl x509 -req -in cn.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cn.pem -days 30;"
        "openssl x509 -req -in cn.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cnmix.pem -days 30 -extfile other.ext;"
        "openssl req -x509 $K -keyout self.key -out self.pem -days 30 -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1;"
        "openssl ec -in leaf.key -aes128 -passout pass:secret -out enc.key;"
        "openssl pkey -in leaf.key -aes256 -passout pass:secret -out enc8.key;"
        "openssl req $K -keyout expired.key -out expired.csr -subj '/CN=localhost';"
        "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1 -extfile leaf.ext;"
        ") >/dev/null 2>&1";
    if (std::system(("(" + script).c_str()) != 0) std::abort();
    return d;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

inline int FreePort() {
  auto l = net::Listener::Listen("127.0.0.1:0");
  return (*l)->Port();
}

// `openssl s_server` on a loopback port until destroyed. With commands, its
// standard input is a pipe that Send writes to: a line "r" renegotiates the
// current connection, any other line goes to the client.
class SServer {
 public:
  explicit SServer(std::vector<std::string> args, bool commands = false) : port_(FreePort()) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
    if (!commands) argv.push_back("-quiet");
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2] = {-1, -1};
    if (commands && ::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      if (commands) {
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
      } else {
        std::freopen("/dev/null", "r", stdin);
      }
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execvp("openssl", a.data());
      ::_exit(127);
    }
    if (commands) {
      ::close(in[0]);
      stdin_ = in[1];
      ::signal(SIGPIPE, SIG_IGN);  // a server that ended must not end the test
    }
    for (int i = 0; i < 200; ++i) {
      if (net::DialSocket("tcp", Address(), std::chrono::seconds(1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SServer() {
    if (stdin_ >= 0) ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace platform::tls::testing
