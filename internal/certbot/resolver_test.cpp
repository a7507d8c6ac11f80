/*
 * Drives the resolver over UDP against two kinds of server, one shared by the test environment and
 * one started inside the test, and also with server texts that cannot be used. The shared server
 * holds ordinary records, which a test adds under a name of its own and clears again. The local
 * server is built first, picks its port, and hands its address to a resolver, whose single query
 * its thread answers.
 */
#include "internal/certbot/resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/acme_peers/acme_peers.hpp"

namespace kestovan::certbot {
namespace {

using test_support::Acme;

TEST(ResolverTest, TxtCnameAndTheirAbsenceAtTheTestDnsServer) {
  KESTOVAN_REQUIRE_ACME();
  const Resolver resolver(Acme().dnsServer);
  const std::string name = test_support::UniqueDomain();
  ASSERT_TRUE(test_support::SetTxt(name + ".", "v1"));
  ASSERT_TRUE(test_support::SetTxt(name + ".", "v2"));
  auto txt = resolver.LookupTXT(name);
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, (std::vector<std::string>{"v1", "v2"}));
  ASSERT_TRUE(test_support::ClearTxt(name + "."));

  // The TXT values are cleared before this point because DNS allows no other data beside a CNAME
  // at the same name.
  ASSERT_TRUE(test_support::SetCname(name + ".", "lb." + name + "."));
  auto cname = resolver.LookupCNAME(name);
  ASSERT_TRUE(cname) << cname.error().message();
  EXPECT_EQ(*cname, "lb." + name + ".");
  ASSERT_TRUE(test_support::ClearCname(name + "."));

  // Nothing was ever set under this name. Only the start of the error is compared, so either kind
  // of absence, no such host or no record, passes.
  auto none = resolver.LookupCNAME("other." + name);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("lookup other." + name + ": ", 0), 0u)
      << none.error().message();
}

// Answers one query with a TXT record of two character-strings, "abc" and "def": a shape the
// test DNS server cannot make. Listens on a free UDP port of 127.0.0.1.
class SplitTxtServer {
 public:
  SplitTxtServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    timeval patience{10, 0};  // so a test that never queries cannot hang here
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is still 0, so the system picks a free one; getsockname then reads
    // it back for Address().
    bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { AnswerOne(); });
  }
  ~SplitTxtServer() {
    shutdown(fd_, SHUT_RDWR);
    // The thread must have ended before the descriptor is closed, since AnswerOne still uses it,
    // and destroying a joinable std::thread would end the process.
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AnswerOne() {
    unsigned char query[512];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t n =
        recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // A DNS header is 12 bytes. The test also catches the -1 of a timeout or a shutdown, before n
    // is turned into an unsigned size.
    if (n < 12) return;
    // Starting from the query keeps its id and its question, which a resolver compares with what
    // it sent.
    std::string reply(reinterpret_cast<char*>(query), static_cast<size_t>(n));
    reply[2] = '\x81';  // a response, recursion desired and available, no error
    reply[3] = '\x80';
    // The record's data is 8 bytes, two strings of one length byte and three letters each; with 2
    // for the name, 2 each for type and class, 4 for the TTL and 2 for the length that makes the
    // 20 passed below. The size is explicit because the literal contains zero bytes, and the
    // literal is split because "abc" and "def" would otherwise be read as further hex digits.
    reply[7] = 1;  // one answer
    // The answer: the question's name (a pointer to offset 12), TXT, IN, TTL 60, its data.
    reply += std::string(
        "\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c\x00\x08\x03"
        "abc\x03"
        "def",
        20);
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ResolverTest, JoinsTheCharacterStringsOfARecord) {
  SplitTxtServer server;
  auto txt = Resolver(server.Address()).LookupTXT("_acme-challenge.example.test.");
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, std::vector<std::string>{"abcdef"});
}

TEST(ResolverTest, AMalformedServerFailsNamingIt) {
  // In turn: no port, a host name instead of an IPv4 address, port zero, and a port that is not a
  // number.
  for (const std::string server : {"127.0.0.1", "localhost:53", "127.0.0.1:0", "127.0.0.1:x"}) {
    auto txt = Resolver(server).LookupTXT("example.test");
    ASSERT_FALSE(txt) << server;
    EXPECT_NE(txt.error().message().find("\"" + server + "\""), std::string::npos)
        << txt.error().message();
  }
}

}  // namespace
}  // namespace kestovan::certbot
