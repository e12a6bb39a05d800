/*
 * Tests the SCRAM client in three ways: against published exchanges, against malformed or hostile
 * server messages, and against a separate server written in Python. The published exchanges need a
 * fixed client nonce, since every later message depends on it; the Python logins use random ones.
 * The Python server runs as a child process that reads and writes one line per message, so client
 * and server take strict turns. Its exit status is checked as well, which turns a failed assertion
 * in the script into a test failure.
 */
#include "keelson/common/kafka/scram.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn needs it to pass the environment on.
extern char** environ;

namespace keelson::common::kafka {
namespace {

using ::testing::HasSubstr;

// Defined only for the tests, as the RFC 5802 exchange uses SHA-1. It shows that any generator of
// this signature can be plugged in.
const evp_md_st* SHA1() { return EVP_sha1(); }

// A conversation of user with a fixed client nonce.
ScramConversation Fixed(HashGenerator hash, std::string user, std::string password, std::string nonce) {
  auto u = ScramUser::New(hash, user, password, "");
  EXPECT_TRUE(u) << u.error().Text();
  // The nonce is captured by value because the conversation keeps a copy of the generator after
  // this function has returned.
  return u->WithNonceGenerator([nonce] { return nonce; }).NewConversation();
}

// The exchanges of RFC 5802 section 5 (SHA-1, through the client every
// hash shares) and RFC 7677 section 3 (SHA-256, through SCRAMClient).
TEST(ScramTest, TheRFCExchanges) {
  struct Case {
    const char* name;
    HashGenerator hash;
    const char* nonce;
    const char* clientFirst;
    const char* serverFirst;
    const char* clientFinal;
    const char* serverFinal;
  } cases[] = {
      {"RFC 5802", SHA1, "fyko+d2lbbFgONRv9qkxdawL", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {"RFC 7677", SHA256, "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
  for (const auto& c : cases) {
    SCRAMClient client(c.hash);
    ASSERT_TRUE(client.Begin("user", "pencil", ""));
    // Begin has already made a conversation with a random nonce. It is replaced before the first
    // Step, as the nonce is drawn there and the expected proof depends on it.
    client.ClientConversation = client.Client->WithNonceGenerator([&] { return std::string(c.nonce); }).NewConversation();
    EXPECT_FALSE(client.Done());
    EXPECT_EQ(client.Step("").value_or("<failed>"), c.clientFirst) << c.name;
    EXPECT_EQ(client.Step(c.serverFirst).value_or("<failed>"), c.clientFinal) << c.name;
    EXPECT_FALSE(client.Done()) << c.name;
    auto last = client.Step(c.serverFinal);
    ASSERT_TRUE(last) << c.name << ": " << last.error().Text();
    // An accepted signature leaves nothing to send, so success is an empty message and not an
    // error.
    EXPECT_EQ(*last, "") << c.name;
    EXPECT_TRUE(client.Done()) << c.name;
    EXPECT_TRUE(client.ClientConversation->Valid()) << c.name;
    // A finished conversation refuses further messages, even after a valid login.
    EXPECT_FALSE(client.Step("v=x")) << c.name;
  }
}

TEST(ScramTest, WhatTheClientRefuses) {
  // A challenge that passes every check; the later cases use it to reach the server's final
  // message, and others put something before or after it.
  const std::string first = "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
  struct Case {
    const char* name;
    std::string serverFirst;
    std::string serverFinal;  // used when the first passes
    const char* err;
  } cases[] = {
      {"an extension", "m=x," + first, "", "requires an extension"},
      {"attributes out of order", "s=QSXCR+Q6sek8bf92,r=fyko+d2lbbFgONRv9qkxdawL3,i=4096", "", "malformed server-first"},
      {"a nonce of another client", "r=other3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096", "", "does not extend"},
      {"the client nonce alone", "r=fyko+d2lbbFgONRv9qkxdawL,s=QSXCR+Q6sek8bf92,i=4096", "", "does not extend"},
      {"a salt that is not base64", "r=fyko+d2lbbFgONRv9qkxdawL3,s=QSX*,i=4096", "", "is not base64"},
      {"too few iterations", "r=fyko+d2lbbFgONRv9qkxdawL3,s=QSXCR+Q6sek8bf92,i=4095", "", "outside 4096 to 65536"},
      {"too many iterations", "r=fyko+d2lbbFgONRv9qkxdawL3,s=QSXCR+Q6sek8bf92,i=4294967295", "", "outside"},
      {"an iteration count that is no number", "r=fyko+d2lbbFgONRv9qkxdawL3,s=QSXCR+Q6sek8bf92,i=4e3", "",
       "is not a number"},
      {"too long", first + "," + std::string(5000, 'x'), "", "longer than 4096"},
      {"a refusal", first, "e=invalid-proof", "the server refused the login: invalid-proof"},
      {"a wrong server signature", first, "v=smF9pqV8S7suAoZWja4dJRkFsKQ=", "signature does not match"},
      {"no signature", first, "x=1", "malformed server-final"},
  };
  for (const auto& c : cases) {
    ScramConversation conv = Fixed(SHA1, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL");
    ASSERT_TRUE(conv.Step(""));
    auto final = conv.Step(c.serverFirst);
    base::Result<std::string> got = final;
    // Only a challenge that was accepted leads to a second message; otherwise the error of the
    // first is the one examined.
    if (final) got = conv.Step(c.serverFinal);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.err)) << c.name;
    EXPECT_TRUE(conv.Done()) << c.name;
    EXPECT_FALSE(conv.Valid()) << c.name;
    // The same challenge again, even a good one, cannot revive a conversation that has failed.
    EXPECT_FALSE(conv.Step(c.serverFirst)) << c.name;
  }

  // Both refusals come from New, before any message exists.
  EXPECT_FALSE(ScramUser::New(nullptr, "user", "pencil", ""));
  EXPECT_FALSE(ScramUser::New(SHA256, "", "pencil", ""));
  SCRAMClient unstarted(SHA512);
  EXPECT_FALSE(unstarted.Done());
  EXPECT_FALSE(unstarted.Step(""));
  // Names are escaped; the authorisation identity goes into the header.
  auto u = ScramUser::New(SHA256, "a=b,c", "p", "admin,1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->WithNonceGenerator([] { return "abc"; }).NewConversation().Step("").value_or(""),
            "n,a=admin=2C1,n=a=3Db=2Cc,r=abc");
  // Random nonces differ from login to login.
  auto r1 = u->NewConversation().Step("");
  auto r2 = u->NewConversation().Step("");
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
  // The fixed part of the message plus 24 characters, the base64 form of 18 random bytes.
  EXPECT_EQ(r1->size(), std::string("n,a=admin=2C1,n=a=3Db=2Cc,r=").size() + 24);
}

// A SCRAM server of Python's standard library (hashlib, hmac) that checks
// the proof and answers with its signature, or "e=invalid-proof".
constexpr const char* kServer = R"PY(
import base64, hashlib, hmac, os, sys
name, password = sys.argv[1], sys.argv[2].encode()
h = getattr(hashlib, name)
first = sys.stdin.readline().strip()
assert first.startswith('n,,')
bare = first[3:]
cnonce = dict(a.split('=', 1) for a in bare.split(','))['r']
nonce = cnonce + base64.b64encode(os.urandom(12)).decode()
salt = os.urandom(16)
server_first = 'r=%s,s=%s,i=%d' % (nonce, base64.b64encode(salt).decode(), 4096)
print(server_first, flush=True)
final = sys.stdin.readline().strip()
without_proof, proof = final.rsplit(',p=', 1)
assert without_proof == 'c=biws,r=' + nonce, without_proof
salted = hashlib.pbkdf2_hmac(name, password, salt, 4096)
stored_key = h(hmac.new(salted, b'Client Key', h).digest()).digest()
auth = (bare + ',' + server_first + ',' + without_proof).encode()
signature = hmac.new(stored_key, auth, h).digest()
if h(bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))).digest() != stored_key:
    print('e=invalid-proof', flush=True)
else:
    server_key = hmac.new(salted, b'Server Key', h).digest()
    print('v=' + base64.b64encode(hmac.new(server_key, auth, h).digest()).decode(), flush=True)
)PY";

// The server for one login, over two pipes.
class PythonServer {
 public:
  // Pipe "in" feeds the child's standard input and "out" carries its standard output. Both are
  // close-on-exec, and adddup2 gives the child descriptors 0 and 1 without that flag. The child
  // thus keeps no write end of its own input, which would hide the end of file from it.
  PythonServer(const std::string& hash, const std::string& password) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"/usr/bin/python3", "-c", kServer, hash, password};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn. The list ends with a null pointer, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    // The parent then gives up the child's ends of the pipes. If it kept the write end of the
    // output, a read would wait forever after the child had died instead of seeing the end of
    // file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~PythonServer() {
    // Closed before the wait: a script still blocked on its input sees the end of file and exits,
    // where waiting first could hang both processes.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A failed assert in the script ends Python with a nonzero status. A refused proof is an
    // ordinary outcome and exits with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the Python server failed";
  }
  // Sends a client message and reads the server's answer.
  std::string Exchange(const std::string& message) {
    std::fprintf(to_, "%s\n", message.c_str());
    // Without the flush the line could stay in the stdio buffer while both sides wait for each
    // other.
    std::fflush(to_);
    char buf[1024] = {};
    if (std::fgets(buf, sizeof buf, from_) == nullptr) return "<no answer>";
    std::string line(buf);
    // The line end belongs to the pipe protocol, not to SCRAM; left in place it would make the
    // last attribute invalid, such as the iteration count.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = 0;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST(ScramTest, LoginsAgainstAnIndependentServer) {
  struct Case {
    HashGenerator hash;
    const char* name;
    const char* password;  // the client's; the server knows "pencil"
    bool valid;
  } cases[] = {
      {SHA256, "sha256", "pencil", true},
      {SHA512, "sha512", "pencil", true},
      {SHA512, "sha512", "pencil ", false},
      {SHA256, "sha256", "pénçil", false},
  };
  // A fresh server for each login, since the script handles a single exchange and then exits.
  for (const auto& c : cases) {
    PythonServer server(c.name, "pencil");
    SCRAMClient client(c.hash);
    ASSERT_TRUE(client.Begin("user", c.password, ""));
    auto first = client.Step("");
    ASSERT_TRUE(first);
    auto final = client.Step(server.Exchange(*first));
    // This succeeds with a wrong password too: the client cannot tell from the challenge, and only
    // the server's answer to the proof decides.
    ASSERT_TRUE(final) << c.name << ": " << final.error().Text();
    auto last = client.Step(server.Exchange(*final));
    EXPECT_EQ(bool(last), c.valid) << c.name << " " << c.password;
    // Holds for refused logins as well, since Done means ended and not accepted.
    EXPECT_TRUE(client.Done());
    if (!c.valid) {
      EXPECT_THAT(last.error().Text(), HasSubstr("invalid-proof"));
    }
  }
}

}  // namespace
}  // namespace keelson::common::kafka
