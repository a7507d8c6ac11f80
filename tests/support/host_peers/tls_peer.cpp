/*
 * Makes a throwaway certificate authority with the openssl command line and runs `openssl
 * s_server` on its output. The order in Start matters: both leaf certificates are signed with
 * ca.pem and ca.key, so the CA comes first, and the server process starts last, when the files it
 * is given exist. The first failing step ends Start with its error.
 */
#include "tests/support/host_peers/tls_peer.hpp"

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::host_peers {
namespace {

// `args` starts at the subcommand. After the insert args[1] is that subcommand, so a failure reads
// "openssl req failed: ..." with both output streams.
Result<> Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto result = harness::RunProgram(args);
  if (result.status != 0) return Failf("openssl {} failed: {}{}", args[1], result.out, result.err);
  return {};
}

// A P-256 key `name`.key and its certificate `name`.pem, signed by the CA, with `extension`.
Result<> Certificate(const std::string& dir, const std::string& name, const std::string& subject,
                     const std::string& extension) {
  const std::string base = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is on disk before x509
  // reads it through -extfile.
  std::ofstream(base + ".ext") << extension << "\n";
  if (auto made =
          Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
      !made) {
    return made;
  }
  return Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                  dir + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", base + ".ext",
                  "-out", base + ".pem"});
}

}  // namespace

Result<std::unique_ptr<TlsServer>> TlsServer::Start(const std::string& dir) {
  std::unique_ptr<TlsServer> server(new TlsServer());
  server->dir_ = dir;
  if (auto made = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days",
                           "1", "-subj", "/CN=kestovan test CA"});
      !made) {
    return Fail(made.error());
  }
  // Clients connect by address, so the certificate needs an IP entry for their host check to
  // match.
  if (auto made = Certificate(dir, "server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1");
      !made) {
    return Fail(made.error());
  }
  if (auto made =
          Certificate(dir, "client", "/CN=kestovan test client", "extendedKeyUsage=clientAuth");
      !made) {
    return Fail(made.error());
  }
  auto port = FreePort();
  if (!port) return Fail(port.error());
  server->port_ = *port;
  auto peer = ListeningPeer::Start(
      {"/usr/bin/openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", *port), "-cert",
       dir + "/server.pem", "-key", dir + "/server.key", "-CAfile", dir + "/ca.pem", "-Verify", "1",
       "-www", "-quiet"},
      dir + "/s_server.log", *port);
  if (!peer) return Fail(peer.error());
  server->peer_ = std::move(*peer);
  return server;
}

std::string TlsServer::Url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

}  // namespace kestovan::host_peers
