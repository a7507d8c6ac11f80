// fake-spire-server: the test fake of the SPIRE server API as a program, for running the server
// role locally.
//
//   fake-spire-server SOCKET [BUNDLE_DER]
//
// Serves on the unix socket SOCKET, with the certificate in the DER file BUNDLE_DER (if given)
// as its trust bundle; prints "listening on unix://SOCKET" once it accepts calls, and on SIGINT
// or SIGTERM prints the entries it holds, one per line ("<SPIFFE path> <parent host> <service
// uuid>"), then ends.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fake_spire/fake_spire_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: fake-spire-server SOCKET [BUNDLE_DER]\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kestovan::fake_spire::FakeSpireServer server(argv[1], 50);
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      fmt::print(stderr, "fake-spire-server: cannot read {}\n", argv[2]);
      return 1;
    }
    std::stringstream der;
    der << in.rdbuf();
    server.SetBundle({der.str()});
  }
  fmt::print("listening on {}\n", server.target());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  for (const std::string& line : kestovan::fake_spire::EntryLines(server)) fmt::print("{}\n", line);
  std::fflush(stdout);
  return 0;
}
