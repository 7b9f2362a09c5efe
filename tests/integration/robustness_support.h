// Shared by the fault and TLS hardening tests: the broker wired to a fake
// cloud, what a running process holds (descriptors, resident memory) read
// from /proc, and a loopback TCP relay that refuses connections until it is
// opened and then forwards them to a local port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"

namespace hollenby::test {

// ---------------------------------------------------------------------------
// What a process holds.

struct TcpSocket {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::string state;  // "ESTABLISHED", "CLOSE_WAIT", ...
};

// The TCP sockets of the process's network namespace by "socket:[inode]",
// the form a descriptor's link takes.
inline std::map<std::string, TcpSocket> TcpSockets(pid_t pid) {
  static const char* const kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  auto port = [](const std::string& endpoint) {
    return static_cast<std::uint16_t>(
        std::stoul(endpoint.substr(endpoint.find(':') + 1), nullptr, 16));
  };
  std::map<std::string, TcpSocket> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inode.empty()) continue;
      const unsigned long s = std::stoul(state, nullptr, 16);
      sockets["socket:[" + inode + "]"] = {port(local), port(remote),
                                           s < std::size(kStates) ? kStates[s] : "?"};
    }
  }
  return sockets;
}

struct Footprint {
  int fds = 0;
  // Of those, TCP connections to the cloud's port, and how many of them the
  // cloud has closed on its side.
  int cloudSockets = 0;
  int closedByCloud = 0;
  long rssKiB = 0;

  int OtherFds() const { return fds - cloudSockets; }
};

inline std::string DescribeFd(const std::string& target,
                              const std::map<std::string, TcpSocket>& sockets) {
  auto s = sockets.find(target);
  if (s == sockets.end()) return target;
  return target + " tcp :" + std::to_string(s->second.localPort) +
         " -> :" + std::to_string(s->second.remotePort) + " " + s->second.state;
}

// Every descriptor of the process, one per line, for failure messages.
inline std::string DescribeFds(pid_t pid) {
  namespace fs = std::filesystem;
  const auto sockets = TcpSockets(pid);
  std::string text;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link;
    text += "\n  " + it->path().filename().string() + " -> " +
            DescribeFd(fs::read_symlink(it->path(), link).string(), sockets);
  }
  return text;
}

inline Result<Footprint> ReadFootprint(pid_t pid, std::uint16_t cloudPort = 0) {
  namespace fs = std::filesystem;
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto sockets = TcpSockets(pid);
  Footprint footprint;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++footprint.fds;
    std::error_code link;
    auto s = sockets.find(fs::read_symlink(it->path(), link).string());
    if (cloudPort != 0 && s != sockets.end() && s->second.remotePort == cloudPort) {
      ++footprint.cloudSockets;
      if (s->second.state == "CLOSE_WAIT") ++footprint.closedByCloud;
    }
  }
  if (ec) return Failure{"list " + (proc / "fd").string() + ": " + ec.message()};
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) footprint.rssKiB = std::stol(line.substr(6));
  }
  if (footprint.rssKiB == 0) return Failure{"no VmRSS in " + (proc / "status").string()};
  return footprint;
}

// The broker gives descriptors back as it sees each connection end, on its
// own time: polls until `done` holds, bounded by the deadline.
template <class Done>
testing::AssertionResult WaitForFootprint(pid_t pid, std::uint16_t cloudPort, Done done,
                                          const std::string& what,
                                          Deadline deadline = std::chrono::seconds(10)) {
  for (;;) {
    auto now = ReadFootprint(pid, cloudPort);
    if (!now) return testing::AssertionFailure() << now.failure().message;
    if (done(*now)) return testing::AssertionSuccess();
    if (deadline.Passed()) {
      return testing::AssertionFailure()
             << "the broker never came to hold " << what << "; it holds " << now->fds
             << " descriptors, " << now->cloudSockets << " of them to the cloud ("
             << now->closedByCloud << " closed by it):" << DescribeFds(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// A TCP relay on a loopback address of its choice. While closed its port is
// bound but not listening, so connection attempts are refused; while open
// each accepted connection is forwarded to 127.0.0.1:target.

class LoopbackRelay {
 public:
  // Closed at first.
  LoopbackRelay(const std::string& address, std::uint16_t target) : target_(target) {
    addr_.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr_.sin_addr) != 1) {
      error_ = "not an IPv4 address: " + address;
      return;
    }
    Bind();
    socklen_t len = sizeof addr_;
    if (listener_.valid() &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      listener_.Reset();
    }
    if (!listener_.valid()) error_ = "relay on " + address + ": " + std::strerror(errno);
  }

  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  ~LoopbackRelay() { Stop(); }

  std::uint16_t Port() const { return ntohs(addr_.sin_port); }
  long Accepted() const { return accepted_; }

  testing::AssertionResult Open() {
    if (!listener_.valid()) return testing::AssertionFailure() << error_;
    if (acceptor_.joinable()) return testing::AssertionFailure() << "the relay is open already";
    if (::listen(listener_.get(), 64) != 0) {
      return testing::AssertionFailure() << "listen: " << std::strerror(errno);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return testing::AssertionSuccess();
  }

  // Cuts every forwarded connection and refuses new ones, on the same port.
  testing::AssertionResult Close() {
    Stop();
    Bind();
    if (!listener_.valid()) {
      return testing::AssertionFailure() << "bind port " << Port() << " again: " << error_;
    }
    return testing::AssertionSuccess();
  }

 private:
  void Bind() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!listener_.valid() ||
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      error_ = std::strerror(errno);
      listener_.Reset();
    }
  }

  void Stop() {
    // Wakes the blocked accept, which then fails.
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    listener_.Reset();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }

  void AcceptLoop() {
    for (;;) {
      int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted_;
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(target_);
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
    }
  }

  // Copies both ways until both directions have ended.
  void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && open > 0; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const int to = i == 0 ? b : a;
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          fds[i].fd = -1;
          --open;
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = 0;
            break;
          }
          sent += w;
        }
      }
    }
    std::lock_guard lock(mu_);
    std::erase_if(open_, [&](int fd) { return fd == a || fd == b; });
    ::close(a);
    ::close(b);
  }

  const std::uint16_t target_;
  sockaddr_in addr_{};
  UniqueFd listener_;
  std::string error_;
  std::atomic<long> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

// ---------------------------------------------------------------------------
// The broker wired to a fake cloud.

class CloudRig : public CloudGateway {
 public:
  // Also notes the cloud's port, where the broker's HTTPS connections go.
  testing::AssertionResult StartCloud(const FakeCloudOptions& options = {}) {
    if (auto up = CloudGateway::StartCloud(options); !up) return up;
    cloudPort = cloud.Port();
    return testing::AssertionSuccess();
  }

  testing::AssertionResult Start(const FakeCloudOptions& options = {}) {
    if (auto up = StartCloud(options); !up) return up;
    return StartBroker();
  }

  // Connects and completes the handshake, at level 4 or 5, keep-alive 0.
  testing::AssertionResult Open(MqttClient& client, int level,
                                const std::string& clientId = "test-client",
                                Deadline deadline = std::chrono::seconds(3)) {
    if (auto connected = client.Connect(Port(), deadline); !connected) return connected;
    return Handshake(client, level, clientId, deadline);
  }

  testing::AssertionResult Handshake(MqttClient& client, int level, const std::string& clientId,
                                     Deadline deadline = std::chrono::seconds(3)) {
    ConnectPacket connect;
    connect.level = static_cast<std::uint8_t>(level);
    connect.clientId = clientId;
    connect.keepAlive = 0;
    connect.user = config.users.front().name;
    connect.password = config.users.front().password;
    if (auto sent = client.Send(connect.Encode(), deadline); !sent) return sent;
    return client.ExpectRead(
        level == 5 ? HexBytes("20 06 00 00 03 22 04 00") : HexBytes("20 02 00 00"), deadline);
  }

  testing::AssertionResult Publish(MqttClient& client, int level, const std::string& topic,
                                   const std::string& payload) {
    return client.Send(test::Publish(level, topic, payload));
  }

  // DISCONNECT, its answer, and the broker's close.
  static testing::AssertionResult Disconnect(MqttClient& client) {
    if (auto sent = client.Send(DisconnectPacket()); !sent) return sent;
    if (auto read = client.ExpectRead(HexBytes("E0 02 00 00")); !read) return read;
    return client.ExpectClosed();
  }

  Result<Footprint> Measure() const { return ReadFootprint(broker.Pid(), cloudPort); }

  // Where the broker's HTTPS connections go.
  std::uint16_t cloudPort = 0;
};

}  // namespace hollenby::test
