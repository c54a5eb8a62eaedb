/*
 * Carries signals out of the handler, where little is allowed, to ordinary threads through a pipe.
 * The handler writes the signal number as one byte; the watcher thread reads it and either runs
 * that signal's action or offers the number to the one-slot queue that wait() pops. Each forwarded
 * channel has a thread feeding the same queue. The destructor detaches the handler first, then
 * stops the watcher and the forwarders, and closes the pipe last.
 */
#include "feedgate/signal_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace feedgate {

namespace {

// Written by the signal handler; one SignalQueue exists at a time.
std::atomic<int> gSignalPipe{-1};

extern "C" void onSignal(int signo) {
  // write() may change errno, which the interrupted code could be about to read.
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalQueue::SignalQueue(std::initializer_list<int> signals, std::map<int, std::function<void()>> actions)
    : signals_(signals), actions_(std::move(actions)) {
  for (const auto& [signo, action] : actions_) signals_.push_back(signo);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
  gSignalPipe.store(pipe_[1]);
  watcher_ = std::thread([this] {
    unsigned char b;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the destructor asks us to stop
      if (auto it = actions_.find(b); it != actions_.end()) {
        it->second();
        continue;
      }
      queue_.offer(b);  // only the first one counts
    }
  });
  // Handlers go in last, when the pipe and its reader already exist.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals_) ::sigaction(s, &sa, nullptr);
}

SignalQueue::~SignalQueue() {
  // Later signals are ignored: the shutdown is already under way.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  for (int s : signals_) ::sigaction(s, &sa, nullptr);
  gSignalPipe.store(-1);
  unsigned char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  watcher_.join();
  for (auto& ch : forwarded_) ch->close();
  for (auto& t : forwarders_) t.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// The destructor closes `ch` to wake the forwarding thread, so its other holders see it closed
// too.
void SignalQueue::forward(std::shared_ptr<base::Channel<bool>> ch, int notice) {
  forwarded_.push_back(ch);
  forwarders_.emplace_back([this, ch = std::move(ch), notice] {
    if (ch->pop()) queue_.offer(notice);
  });
}

int SignalQueue::wait() { return queue_.pop().value_or(0); }

}  // namespace feedgate
