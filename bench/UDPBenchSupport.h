#pragma once

// What the UDP benches share: the load average for their lines, two CPUs to pin the receiver and the senders
// to, a receiving socket on 127.0.0.1 drained by a thread of its own, python3's runs over the datagrams ours
// sent, and the rates and ratios they end with.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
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

// The datagrams as lines of lower-case hex, the file python3's sendto reads.
inline void WriteHexLines(const std::string& file, const std::vector<std::string>& datagrams) {
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& d : datagrams) {
    for (unsigned char c : d) {
      static const char digits[] = "0123456789abcdef";
      out << digits[c >> 4] << digits[c & 15];
    }
    out << '\n';
  }
}

// Runs of python3's sendto of the file's datagrams (count a run) to the receiver, on the CPU: each raises
// the datagrams expected by count and waits for them; Best is the shortest run's seconds (0 while none ran).
class PythonSendtoRuns {
public:
  PythonSendtoRuns(std::string file, const Receiver& receiver, int cpu, uint64_t count, uint64_t& expected)
      : file_(std::move(file)), receiver_(receiver), cpu_(cpu), count_(count), expected_(expected) {}
  // This run's seconds; 0 when python3 could not run.
  double Run() {
    const double p = PythonSendtoSeconds(file_, receiver_.Port(), cpu_);
    expected_ += count_;
    receiver_.WaitFor(expected_);
    if (p > 0)
      best_ = best_ > 0 ? std::min(best_, p) : p;
    return p;
  }
  double Best() const { return best_; }

private:
  std::string file_;
  const Receiver& receiver_;
  int cpu_;
  uint64_t count_;
  uint64_t& expected_;
  double best_ = 0;
};

// Pins the calling thread to the CPU until Restore (or the end of its scope) gives it back the CPUs it had.
class ThreadPin {
public:
  explicit ThreadPin(int cpu) {
    CPU_ZERO(&before_);
    restore_ = ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) == 0;
    PinThisThread(cpu);
  }
  ThreadPin(const ThreadPin&) = delete;
  ThreadPin& operator=(const ThreadPin&) = delete;
  ~ThreadPin() { Restore(); }
  void Restore() {
    if (restore_)
      (void)::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
    restore_ = false;
  }

private:
  cpu_set_t before_;
  bool restore_ = false;
};

struct Rates {
  double ours;
  double python;
  double ratio;
  double median;
};

// From the best rounds' seconds (python 0: none ran) and the rounds' own ratios: the rates of count
// datagrams, their ratio and the median round ratio, also set as the counters ours_per_s, python_per_s,
// ratio and median_round_ratio.
inline Rates SetRateCounters(benchmark::State& state, double count, double ours, double python,
                             std::vector<double> roundRatios) {
  Rates r{};
  r.ours = count / ours;
  r.python = python > 0 ? count / python : 0;
  r.ratio = r.python > 0 ? r.ours / r.python : 0;
  state.counters["ours_per_s"] = r.ours;
  state.counters["python_per_s"] = r.python;
  state.counters["ratio"] = r.ratio;
  std::sort(roundRatios.begin(), roundRatios.end());
  r.median = roundRatios.empty() ? 0 : roundRatios[roundRatios.size() / 2];
  state.counters["median_round_ratio"] = r.median;
  return r;
}

} // namespace UDPBench
