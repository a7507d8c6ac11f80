// internal/utils/netconn/tls_contexts.hpp
//
// The TLS client set-ups of the process, one per distinct set of trust and identity files:
// the system's roots plus an optional extra CA file, and an optional client certificate with
// its key. Loading the system's roots takes milliseconds, so a set-up is made once, on its
// first use, and shared by every later connection with the same files; one that fails to load
// is not kept, so a file put right later is read then. Every set-up verifies its peer (TLS 1.2
// at least). Set-ups live until the process ends. Thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "internal/base/error.hpp"

namespace kestovan::netconn {

struct TlsFiles {
  std::string ca_file{};    // PEM trust anchors besides the system's, or empty
  std::string cert_file{};  // PEM client certificate (chain), or empty
  std::string key_file{};   // its PEM private key; empty: taken from cert_file
  bool operator==(const TlsFiles&) const = default;
};

// The shared set-up for `files`; an error ("tls: ...") names the file that could not be used.
Result<SSL_CTX*> TlsContextFor(const TlsFiles& files);

}  // namespace kestovan::netconn
