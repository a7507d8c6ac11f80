/*
 * Drives a test LXD daemon through the `lxc` client and offers it images from a local HTTP server.
 * Client calls go through Lxc, which points them at the daemon's directory. ServedImage::Make
 * builds and hashes the tarball before serving it, while LxdInstances only records names and
 * deletes them at its end.
 */
#include "tests/support/lxd/lxd_peer.hpp"

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace kestovan::lxd_peer {
namespace {

constexpr char kStartHint[] = "start the test services with scripts/start-test-services";

// Without an explicit setting the directory is the socket's folder: "/a/lxd/unix.socket" gives
// "/a/lxd".
std::string LxdDir() {
  std::string dir = harness::ServiceSetting("KESTOVAN_TEST_LXD_DIR");
  if (!dir.empty()) return dir;
  std::string socket = SocketPath();
  return socket.substr(0, socket.rfind('/'));
}

std::string RandomToken() {
  std::random_device random;
  return fmt::format("{:08x}", random());
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string SocketPath() { return harness::ServiceSetting("KESTOVAN_TEST_LXD_SOCKET"); }

// LXD_DIR is set through `env` for this one command, so the test process keeps its own
// environment.
harness::ProgramResult Lxc(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "LXD_DIR=" + LxdDir(), "lxc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::RunProgram(argv);
}

std::optional<std::string> LxdMissing() {
  if (SocketPath().empty()) return fmt::format("no LXD test daemon is set up; {}", kStartHint);
  // A query of the API root shows that a daemon answers, not just that a socket file exists.
  auto info = Lxc({"query", "/1.0"});
  if (info.status != 0) {
    return fmt::format("the LXD test daemon does not answer on {} ({}); {}", SocketPath(),
                       FirstLine(info.err), kStartHint);
  }
  return std::nullopt;
}

struct ServedImage::Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  // Stopping makes listen_after_bind return, so the join can finish. The thread is not joinable
  // when Make failed before starting it; destroying a joinable one would end the process.
  ~Server() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
};

Result<std::unique_ptr<ServedImage>> ServedImage::Make() {
  std::unique_ptr<ServedImage> image(new ServedImage());
  std::string pattern = "/tmp/kestovan-lxd-image-XXXXXX";
  // mkdtemp writes the final name into `pattern`. dir_ is set only afterwards, so a failure here
  // leaves the destructor nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr) return Failf("mkdtemp failed");
  image->dir_ = pattern;
  const std::string script =
      std::string(KESTOVAN_SOURCE_DIR) + "/tests/support/lxd/make-busybox-image";
  auto made = harness::RunProgram({script, image->dir_ + "/busybox.tar.gz", RandomToken()});
  if (made.status != 0) return Failf("make-busybox-image failed: {}", made.err);
  auto sum = harness::RunProgram({"sha256sum", image->dir_ + "/busybox.tar.gz"});
  if (sum.status != 0) return Failf("sha256sum failed: {}", sum.err);
  // sha256sum prints the hash, spaces and the file name; the cut at the first space keeps the
  // hash.
  image->fingerprint_ = sum.out.substr(0, sum.out.find(' '));

  image->server_ = std::make_unique<Server>();
  Server& server = *image->server_;
  server.http.set_keep_alive_max_count(1);
  if (!server.http.set_mount_point("/", image->dir_)) return Failf("cannot serve {}", image->dir_);
  server.port = server.http.bind_to_any_port("127.0.0.1");
  if (server.port <= 0) return Failf("cannot bind a port on 127.0.0.1");
  // The reference stays valid because the server lives on the heap and its destructor joins this
  // thread.
  server.thread = std::thread([&server] { server.http.listen_after_bind(); });
  while (!server.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return image;
}

// The image can be deleted only once its fingerprint is known. A failed delete is ignored, as when
// the daemon never fetched it, and the error code keeps remove_all from throwing here.
ServedImage::~ServedImage() {
  server_.reset();
  if (!fingerprint_.empty()) (void)Lxc({"image", "delete", fingerprint_});
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string ServedImage::Url() const {
  return fmt::format("http://127.0.0.1:{}/busybox.tar.gz", server_->port);
}

std::string ServedImage::Serve(const std::string& name, const std::string& content) {
  std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  return fmt::format("http://127.0.0.1:{}/{}", server_->port, name);
}

LxdInstances::LxdInstances() : token_(RandomToken()) {}

LxdInstances::~LxdInstances() {
  // --force also removes running instances; a name that was never launched just gives an ignored
  // failure.
  for (const std::string& name : names_) (void)Lxc({"delete", "--force", name});
}

std::string LxdInstances::Name(const std::string& label) {
  names_.push_back(fmt::format("kt-{}-{}", token_, label));
  return names_.back();
}

}  // namespace kestovan::lxd_peer
