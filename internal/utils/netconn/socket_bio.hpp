// internal/utils/netconn/socket_bio.hpp
//
// The transport under a TLS connection: a BIO over a nonblocking stream socket that sends with
// MSG_NOSIGNAL, so that writing to a peer that has gone fails that write (EPIPE) instead of
// raising SIGPIPE in a process that may not ignore it. OpenSSL's own socket BIO uses write().
// The BIO does not own the socket. Thread-safe as far as one BIO is used by one thread at once.
#pragma once

#include <openssl/bio.h>

namespace kestovan::netconn {

// A new BIO on `fd`, or nullptr when OpenSSL has no memory for one.
BIO* NewSocketBio(int fd);

}  // namespace kestovan::netconn
