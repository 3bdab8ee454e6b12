/*
 * Turns SIGINT and SIGTERM into descriptor reads on a watcher thread, which sets the flag and runs
 * the stored action. The destructor ends that thread through wakeFd_ and joins it, which waits out
 * a running action. actionMutex_ orders the signal against setAction() and clearAction().
 */
#include "stop_request.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velto::examples {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

StopRequest::StopRequest() {
  const sigset_t signals = stopSignals();
  // Comes before the watcher starts, since a thread inherits the mask; an unblocked signal would
  // take its default effect instead of waiting for signalFd_.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    std::perror("stop request: no signal descriptor");
    std::exit(1);
  }
  watcher_ = std::thread(&StopRequest::watch, this);
}

StopRequest::~StopRequest() {
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::perror("stop request: wake");
  watcher_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
}

void StopRequest::setAction(std::function<void()> action) {
  std::unique_lock<std::mutex> lock(actionMutex_);
  // Checked under the lock that request() holds to set the flag, so either request() finds the
  // action stored or this call runs it.
  if (!requested()) {
    action_ = std::move(action);
    return;
  }
  lock.unlock();
  action();
}

void StopRequest::clearAction() {
  std::lock_guard<std::mutex> lock(actionMutex_);
  action_ = nullptr;
}

void StopRequest::watch() {
  pollfd descriptors[] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    if (::poll(descriptors, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("stop request: poll");
      return;
    }
    if (descriptors[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) request();
  }
}

// A second signal finds the action gone and changes nothing.
void StopRequest::request() {
  std::lock_guard<std::mutex> lock(actionMutex_);
  requested_ = true;
  if (!action_) return;
  const std::function<void()> action = std::move(action_);
  action_ = nullptr;
  // Runs with actionMutex_ held, so an action that calls setAction() or clearAction() from here
  // would deadlock.
  action();
}

}  // namespace velto::examples
