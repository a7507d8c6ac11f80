// The server's trust bundle: PEM from the bundle service, the local file, and the
// synchronisation towards the orchestrator.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/spire/server_api.hpp"
#include "internal/spire/spire.hpp"

namespace kestovan::spire {
namespace {

// Applies only when open() creates the file, and the process umask is taken off it. An existing
// file keeps the mode it has.
constexpr mode_t kTrustBundleMode = 0644;

// Reports the oldest error in this thread's OpenSSL queue and then empties the queue, so that
// leftovers of this failure are not reported as the cause of a later one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One DER certificate as a PEM block "CERTIFICATE".
Result<std::string> CertificatePem(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets this local one
  // and not the string's own.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), &X509_free);
  if (certificate == nullptr) return Fail(Error(OpenSslError()));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (out == nullptr || PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
    return Fail(Error(OpenSslError()));
  }
  // `data` will point into the BIO's own buffer, which is freed with `out` and has no terminating
  // zero. The text is therefore copied by length before returning.
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

// Empty text is the one sign of "no bundle" for both callers: no connection, a failed call, an
// unreadable certificate and a server without authorities all end that way. The particular cause
// of a failure is only in the log.
std::string Client::TrustBundleText() {
  auto api = Connection();
  if (!api) {
    log::Printf("[SPIRE] Failed to initialize gRPC client: {}", api.error());
    return "";
  }
  auto bundle = (*api)->GetBundle();
  if (!bundle) {
    log::Printf("[SPIRE] Failed to get server trust bundle: {}", bundle.error());
    return "";
  }
  std::string text;
  for (size_t i = 0; i < bundle->x509_authorities.size(); ++i) {
    auto pem = CertificatePem(bundle->x509_authorities[i]);
    if (!pem) {
      log::Printf("[SPIRE] unable to parse root CA {}: {}", i, pem.error());
      // One unreadable certificate drops the blocks already gathered. With three authorities and
      // the second one bad, the result is empty and not the first alone, so a partial bundle never
      // reaches the file or the orchestrator.
      return "";
    }
    text += *pem;
  }
  return text;
}

// Written in place (the file may be mounted into containers); the directory is not created.
Result<> Client::WriteTrustBundleFile(const std::string& text) const {
  const std::string& path = options_.TrustBundleFile;
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts, such as
  // the launch scripts.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kTrustBundleMode));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  // WriteAll gives an errno value, with 0 for success. Each PEM block already ends in a line feed,
  // so the added one leaves an empty line at the end of the file.
  if (const int error_number = WriteAll(fd.get(), text + "\n")) {
    return Fail(OsError("write", path, error_number));
  }
  // Closed by hand and not left to the destructor, because some file systems report a failed write
  // only at close.
  if (const int error_number = fd.Close()) return Fail(OsError("close", path, error_number));
  return {};
}

Result<> Client::WriteTrustBundle() {
  const std::string text = TrustBundleText();
  if (text.empty()) {
    log::Print("[SPIRE] Cannot get spire trust bundle");
    return Failf("Cannot get spire trust bundle");
  }
  // Taken after the bundle has been fetched, so the lock is not held during the server call. It
  // keeps this write from mixing with one by SyncOnce. current_content_ is left alone: the
  // orchestrator has not accepted this text, so the next pass must still push it.
  std::lock_guard lock(content_mu_);
  if (auto written = WriteTrustBundleFile(text); !written) {
    log::Printf("[SPIRE] Unable to write trust bundle to local file: {}", written.error());
    return written;
  }
  return {};
}

void Client::StartTrustBundleSync(OrchestratorClient& orchestrator,
                                  const std::string& environment_group_uuid) {
  // Declared outside the block so that the loop runs without watch_mu_. Holding that lock while
  // looping would leave StopTrustBundleSync waiting for it forever.
  Context ctx = Context::Background();
  {
    std::lock_guard lock(watch_mu_);
    if (watch_) {
      log::Print("[SPIRE] Trust bundle synchronisation already started");
      return;
    }
    auto [watch_ctx, cancel] = Context::WithCancel(Context::Background());
    ctx = watch_ctx;
    // Stays set after a stop, so a Client runs the synchronisation at most once in its life.
    watch_ = cancel;
  }
  log::Print("[SPIRE] Starting trust bundle synchronisation");
  while (!ctx.Done()) {
    SyncOnce(orchestrator, environment_group_uuid);
    // Cancelling ends the sleep early with false, so a stop need not wait for the rest of the
    // interval.
    if (!ctx.SleepFor(options_.SyncInterval)) return;
  }
}

void Client::SyncOnce(OrchestratorClient& orchestrator, const std::string& environment_group_uuid) {
  log::Print("[SPIRE] Check if trust bundle has changed");
  const std::string text = TrustBundleText();
  // Held until the push is over, so a WriteTrustBundle at the same time may wait as long as the
  // orchestrator call takes.
  std::lock_guard lock(content_mu_);
  if (text.empty() || text == current_content_) return;
  log::Print("[SPIRE] trust bundle has changed => update it locally and push to orchestrator");
  auto written = WriteTrustBundleFile(text);
  // A failed write is only logged: the orchestrator still gets the new bundle in this pass.
  if (!written) {
    log::Printf("[SPIRE] Unable to write trust bundle to local file: {}", written.error());
  }
  openapi::UpdateSpireTrustBundleRequest request;
  request.EnvironmentGroupUuid = environment_group_uuid;
  request.SpireServerTrustBundle = text;
  // Built on the background context and not on the synchronisation's own. A stop therefore lets a
  // push under way finish or run into CallTimeout, and takes effect after it.
  auto [call_ctx, cancel] = Context::WithTimeout(Context::Background(), options_.CallTimeout);
  auto sent = orchestrator.UpdateSpireTrustBundle(call_ctx, request);
  cancel();
  if (!sent) log::Printf("[SPIRE] Error updating trust bundle to orchestrator: {}", sent.error());
  // Remembered only when both steps worked. If the file was written but the push refused, the next
  // pass still finds a difference and repeats both.
  if (written && sent) current_content_ = text;
}

void Client::StopTrustBundleSync() {
  std::lock_guard lock(watch_mu_);
  // A stop before any start does nothing, and does not prevent a later start.
  if (!watch_) return;
  log::Print("[SPIRE] Stopping trust bundle synchronisation");
  (*watch_)();
}

}  // namespace kestovan::spire
