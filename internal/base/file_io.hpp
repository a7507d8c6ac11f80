// internal/base/file_io.hpp
//
// Whole reads and writes on file descriptors, the loops every file writer of the worker needs:
// a write or read cut short by a signal (EINTR) or by a partial count is carried on until all
// bytes are moved or a real failure happens. Failures come back as the errno value, so each
// caller names the operation and the path as its messages do (OsError in sys_text.hpp).
// UniqueFd closes its descriptor on every way out; Close() reports what a destructor must drop.
// Thread-safe as far as the descriptors are not shared.
#pragma once

#include <string>
#include <string_view>

namespace kestovan {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now: 0, or the errno of the failed close (the descriptor is gone either way).
  int Close();

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`: 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// Appends what `fd` holds up to its end to `*out`: 0, or the errno of the read that failed.
int ReadAll(int fd, std::string* out);

}  // namespace kestovan
