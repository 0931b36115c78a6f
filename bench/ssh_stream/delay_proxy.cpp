// A TCP proxy on 127.0.0.1 that holds every chunk for a fixed delay in each
// direction, to model a long round trip without netem. Throughput is not
// limited: chunks are read at once, time-stamped and written when due.
//   delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS
// Prints "ready" on stdout once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Relays each accepted connection to the target port with two pumps, one per direction. A pump's
// reading thread stamps every chunk with the time it falls due and queues it in a Pipe, and its
// writer thread takes chunks from the front, sleeps until they are due and sends them. The mutex
// guards both the queue and the closed flag. A delay of 50 ms adds about 100 ms to a round trip,
// since both directions pay it.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> q;
  bool closed = false;
};

void pump(int from, int to, std::chrono::milliseconds delay) {
  Pipe p;
  std::thread writer([&] {
    for (;;) {
      std::pair<Clock::time_point, std::string> item;
      {
        std::unique_lock lock(p.mu);
        p.cv.wait(lock, [&] { return !p.q.empty() || p.closed; });
        // Woken with an empty queue means the reader has closed the pipe; chunks still queued at
        // that point are sent first.
        if (p.q.empty()) break;
        item = std::move(p.q.front());
        p.q.pop_front();
      }
      // Due times count from the read, so delays overlap: with 50 ms, chunks read at 0 and 10 ms
      // leave at 50 and 60 ms. The sleep is outside the lock so that reading goes on meanwhile.
      std::this_thread::sleep_until(item.first);
      std::size_t off = 0;
      while (off < item.second.size()) {
        ssize_t n = send(to, item.second.data() + off, item.second.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          // Wakes the reader blocked in recv; otherwise the join below could wait for as long as
          // the sending peer stays idle.
          shutdown(from, SHUT_RDWR);
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    // Passes on the end of the stream for this direction only, so the opposite pump can still
    // deliver its data.
    shutdown(to, SHUT_WR);
  });
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::lock_guard lock(p.mu);
    p.q.emplace_back(Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(n)));
    p.cv.notify_one();
  }
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    p.cv.notify_one();
  }
  writer.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
    return 2;
  }
  int listenPort = std::atoi(argv[1]);
  int targetPort = std::atoi(argv[2]);
  std::chrono::milliseconds delay(std::atoi(argv[3]));
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listenPort));
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("ready\n");
  // Stdout is fully buffered when piped, so a waiting script would not see the line without the
  // flush.
  std::fflush(stdout);
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, targetPort, delay] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t.sin_port = htons(static_cast<uint16_t>(targetPort));
      if (connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        close(c);
        close(s);
        return;
      }
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread up([&] { pump(c, s, delay); });
      pump(s, c, delay);
      // Both pumps must be done before either socket is closed, since each pump uses both
      // descriptors.
      up.join();
      close(c);
      close(s);
    }).detach();
  }
}
