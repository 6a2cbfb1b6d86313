#pragma once
// Plain blocking sockets with bounded waits for the relay tests: the stand-in
// phone and the clients, so the relay under test is the only Asio code.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executors.h"
#include "support/TestSupport.h"

namespace quorvane::test {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

inline std::uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline void setTimeouts(int fd, int milliseconds = 5000) {
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Fd tcpListen(const char* address, std::uint16_t port = 0, int backlog = 128, bool reuse = false) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = ipv4(address, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  if (::listen(fd.get(), backlog) != 0) return Fd();
  return fd;
}

inline Fd tcpConnect(const char* address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  setTimeouts(fd.get());
  auto sa = ipv4(address, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

inline Fd tcpAccept(int listener, int milliseconds = 5000) {
  if (!readable(listener, milliseconds)) return Fd();
  Fd fd(::accept(listener, nullptr, nullptr));
  if (fd) setTimeouts(fd.get());
  return fd;
}

inline bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; fewer when the stream ends or fails first.
inline std::string readExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// How a stream ended for its reader: 0 clean end, an errno value (ECONNRESET),
// or -1 when data came instead or nothing happened within the wait.
inline int readEnd(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  if (n == 0) return 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
  return -1;
}

inline void resetClose(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
  return out;
}

// Resident memory of this process, in bytes.
inline long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_TEST_SANITIZER_HEAP 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
// Where resident memory grows however well the code frees, the reason is
// given; else nullptr. AddressSanitizer holds freed memory back in a
// quarantine of up to 256 MiB. ThreadSanitizer keeps freed blocks in a cache
// per thread, on every thread of the relays' pool, and maps shadow and
// synchronisation memory for each block it ever saw.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kResidentMemoryHoldsFreedBlocks = "AddressSanitizer's quarantine holds freed blocks";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char* kResidentMemoryHoldsFreedBlocks =
    "ThreadSanitizer's per-thread caches and shadow memory hold freed blocks";
#else
inline constexpr const char* kResidentMemoryHoldsFreedBlocks = nullptr;
#endif

// Bytes the program holds allocated right now, as the allocator counts them
// (a sanitizer's allocator when one runs).
inline long heapInUseBytes() {
#ifdef QUORVANE_TEST_SANITIZER_HEAP
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

// Runs a relay's start from the main executor, as the bridge session does,
// and waits for its answer.
struct StartResult {
  std::optional<std::uint16_t> port;
  std::exception_ptr error;
};

template <class Starter>
StartResult runStart(Starter starter) {
  StartResult result;
  bool done = false;
  asio::co_spawn(mainExecutor(), starter(), [&](std::exception_ptr error, std::uint16_t port) {
    if (error) {
      result.error = error;
    } else {
      result.port = port;
    }
    done = true;
  });
  waitUntil([&] { return done; });
  return result;
}

inline std::error_code errorOf(const StartResult& result) {
  if (!result.error) return {};
  try {
    std::rethrow_exception(result.error);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return std::make_error_code(std::errc::io_error);
}

}  // namespace quorvane::test
