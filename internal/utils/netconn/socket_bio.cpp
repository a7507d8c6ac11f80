/*
 * Adapts a socket descriptor to OpenSSL's BIO callbacks. NewSocketBio stores the descriptor's
 * value in the BIO's data pointer, and Write and Read get it back through Fd. Each transfer clears
 * the retry flags first and sets one again only for a retriable errno, which is how OpenSSL tells
 * a wait from a failure.
 */
#include "internal/utils/netconn/socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace kestovan::netconn {
namespace {

int Fd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Only "try again" is retried; any other failure leaves errno for SSL_ERROR_SYSCALL to report.
bool Retriable(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

int Write(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(Fd(bio), data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (Retriable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int Read(BIO* bio, char* into, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(Fd(bio), into, size, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Zero from recv is the peer's orderly end; the flag lets Control answer BIO_CTRL_EOF later.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (Retriable(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long Control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, so a flush has already succeeded.
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* Method() {
  // Initialized once even under concurrent first calls; a null result is kept too.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, &Write);
      BIO_meth_set_read_ex(made, &Read);
      BIO_meth_set_ctrl(made, &Control);
    }
    return made;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses reads and writes on a BIO not marked initialized.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace kestovan::netconn
