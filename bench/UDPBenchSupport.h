#pragma once

// What the UDP benches share: the load average for their lines, two CPUs to pin the receiver and the senders
// to, and a receiving socket on 127.0.0.1 drained by a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace UDPBench {

// The first three fields of /proc/loadavg.
inline std::string LoadAverage() {
  std::string text = BenchSupport::ReadWholeFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Two CPUs this process may use, the receiver's and the senders'; -1 when there are fewer.
struct PinnedCPUs {
  int receiver = -1;
  int sender = -1;
};

inline PinnedCPUs ChooseCPUs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  PinnedCPUs chosen;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return chosen;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed))
      continue;
    if (chosen.sender < 0) {
      chosen.sender = cpu;
    } else {
      chosen.receiver = cpu;
      break;
    }
  }
  if (chosen.receiver < 0)
    chosen = PinnedCPUs{};
  return chosen;
}

inline void PinThisThread(int cpu) {
  if (cpu < 0)
    return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

// One UDP socket on 127.0.0.1 and a thread draining it; the bytes of the first `keep` datagrams are kept.
class Receiver {
public:
  Receiver(std::size_t keep, int cpu) : keep_(keep) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 64 << 20;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tick{0, 100000};
    (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, cpu] {
      PinThisThread(cpu);
      char buffer[2048];
      while (!stop_) {
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n < 0)
          continue;
        if (kept_.size() < keep_)
          kept_.emplace_back(buffer, static_cast<std::size_t>(n));
        ++count_;
      }
    });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }

  uint32_t Port() const { return port_; }
  // Waits (up to ten seconds) until the count reaches the number.
  bool WaitFor(uint64_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_ < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return count_ >= count;
  }
  uint64_t Count() const { return count_; }
  // Only once the count has stopped moving past `keep`.
  const std::vector<std::string>& Kept() const { return kept_; }

private:
  std::size_t keep_;
  int socket_ = -1;
  uint32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::vector<std::string> kept_;
  std::thread thread_;
};

// python3's seconds for one sendto of each datagram of the file (hex lines) over one socket to the port on
// 127.0.0.1, on the CPU (none: where it is put); 0 when it cannot run.
inline double PythonSendtoSeconds(const std::string& file, uint32_t port, int cpu) {
  const std::string command = "python3 -c \"import os, socket, sys, time\n"
                              "cpu = int(sys.argv[3])\n"
                              "if cpu >= 0: os.sched_setaffinity(0, {cpu})\n"
                              "data = [bytes.fromhex(l) for l in open(sys.argv[1]).read().split()]\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "to = ('127.0.0.1', int(sys.argv[2]))\n"
                              "t = time.perf_counter()\n"
                              "for d in data:\n"
                              "  s.sendto(d, to)\n"
                              "print(time.perf_counter() - t)\" " +
                              file + " " + std::to_string(port) + " " + std::to_string(cpu);
  return BenchSupport::RunAndReadNumber(command);
}

} // namespace UDPBench
