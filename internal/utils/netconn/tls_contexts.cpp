#include "internal/utils/netconn/tls_contexts.hpp"

#include <openssl/err.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestovan::netconn {
namespace {

// The reason OpenSSL gives for the last failure of this thread.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Result<ContextPtr> NewContext(const TlsFiles& files) {
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (context == nullptr || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    return Failf("tls: cannot set up the system's trust anchors: {}", OpenSslReason());
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // Many servers end a connection without a closing alert; an answer whose end matters carries
  // its own length, which the reader checks.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!files.ca_file.empty() &&
      SSL_CTX_load_verify_locations(context.get(), files.ca_file.c_str(), nullptr) != 1) {
    return Failf("tls: cannot load the trust anchors of {}: {}", files.ca_file, OpenSslReason());
  }
  if (!files.cert_file.empty()) {
    const std::string& key_file = files.key_file.empty() ? files.cert_file : files.key_file;
    if (SSL_CTX_use_certificate_chain_file(context.get(), files.cert_file.c_str()) != 1) {
      return Failf("tls: cannot load the client certificate of {}: {}", files.cert_file,
                   OpenSslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
      return Failf("tls: cannot load the client key of {}: {}", key_file, OpenSslReason());
    }
  }
  return context;
}

}  // namespace

Result<SSL_CTX*> TlsContextFor(const TlsFiles& files) {
  // Never destroyed: connections of tasks still running at exit hold references.
  static auto* mutex = new std::mutex();
  static auto* made = new std::vector<std::pair<TlsFiles, SSL_CTX*>>();
  std::lock_guard lock(*mutex);
  for (const auto& [kept_files, context] : *made) {
    if (kept_files == files) return context;
  }
  auto context = NewContext(files);
  if (!context) return Fail(context.error());
  made->emplace_back(files, context->get());
  return context->release();
}

}  // namespace kestovan::netconn
