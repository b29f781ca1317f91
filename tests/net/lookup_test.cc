// Name lookup: literals and localhost without a resolver, names through a name server on
// loopback that answers (A records only), and one that never answers, for the deadline and the
// abort from another thread.
#include "net/lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP name server on 127.0.0.1: answers every A question with `answer` (when set) and every
// other question with no records; or stays silent.
class NameServer {
 public:
  explicit NameServer(bool silent, std::string answer = "127.0.0.1")
      : silent_(silent), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++questions_;
      if (silent_) continue;
      // The question: name labels, then type and class.
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) i += q[i] + 1;
      if (i + 5 > static_cast<std::size_t>(n)) continue;
      const std::size_t question_end = i + 5;
      const int type = (q[i + 1] << 8) | q[i + 2];
      std::vector<unsigned char> r(q, q + question_end);
      r[2] = 0x81;  // response, recursion desired
      r[3] = 0x80;  // recursion available, no error
      r[6] = 0;
      r[7] = type == 1 ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (type == 1) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        unsigned char ip[4];
        inet_pton(AF_INET, answer_.c_str(), ip);
        r.insert(r.end(), ip, ip + 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool silent_;
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

TEST(NameLookup, LiteralsAndLocalhostNeedNoResolver) {
  struct Case {
    const char* host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1:4318"}},
      {"192.0.2.7", {"192.0.2.7:4318"}},
      {"::1", {"[::1]:4318"}},
      {"[2001:db8::5]", {"[2001:db8::5]:4318"}},
      {"localhost", {"127.0.0.1:4318", "[::1]:4318"}},
      {"LocalHost.", {"127.0.0.1:4318", "[::1]:4318"}},
      {"collector.localhost", {"127.0.0.1:4318", "[::1]:4318"}},
  };
  for (const auto& c : cases) {
    // A name server that would notice any question: none may reach it.
    NameServer server(/*silent=*/true);
    auto got = lookup_host(c.host, 4318, Clock::now() + 2s, LookupOptions{nullptr, server.servers()});
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message;
    EXPECT_EQ(texts(*got), c.want) << c.host;
    EXPECT_EQ(server.questions(), 0) << c.host;
  }
}

TEST(NameLookup, NamesGoToTheNameServer) {
  NameServer server(/*silent=*/false, "127.0.0.9");
  auto got = lookup_host("collector.lumo.test", 443, Clock::now() + 5s,
                         LookupOptions{nullptr, server.servers()});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(texts(*got), std::vector<std::string>{"127.0.0.9:443"});
  EXPECT_GE(server.questions(), 1);
}

TEST(NameLookup, RefusesWhatIsNoHostNameWithoutEchoingIt) {
  for (const char* bad : {"", "bad host", "a\nb", "x/y", "\x7f"}) {
    auto got = lookup_host(bad, 1, Clock::now() + 1s);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind, FailureKind::invalid_input);
    EXPECT_EQ(got.error().message, "name lookup failed: not a host name");
  }
}

// A name server that never answers: the deadline ends the lookup, and so does an abort from
// another thread long before the deadline. Both messages name the host.
TEST(NameLookup, HungNameServerEndsAtTheDeadlineOrTheAbort) {
  NameServer server(/*silent=*/true);
  const LookupOptions silent{nullptr, server.servers()};

  auto t0 = Clock::now();
  auto timed_out = lookup_host("hung.lumo.test", 80, t0 + 200ms, silent);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "name lookup of hung.lumo.test failed: timed out");
  EXPECT_EQ(timed_out.error().kind, FailureKind::timed_out);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);

  AbortSignal abort;
  std::thread aborter([&] {
    std::this_thread::sleep_for(100ms);
    abort.abort();
  });
  t0 = Clock::now();
  auto aborted = lookup_host("hung.lumo.test", 80, t0 + 30s, LookupOptions{&abort, server.servers()});
  took = Clock::now() - t0;
  aborter.join();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().message, "name lookup of hung.lumo.test failed: aborted");
  EXPECT_EQ(aborted.error().kind, FailureKind::aborted);
  EXPECT_LT(took, 2s);
  EXPECT_GE(server.questions(), 1);
}

TEST(AbortSignal, LimitOnlyMovesEarlier) {
  AbortSignal s;
  EXPECT_EQ(s.limit(), kNoDeadline);
  const auto t = Clock::now() + 1s;
  s.abort_at(t);
  s.abort_at(t + 1s);
  EXPECT_EQ(s.limit(), t);
  pollfd p{s.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "a moved limit wakes the waiters";
  s.drain();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace lumo::net
