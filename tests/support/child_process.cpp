/*
 * Starts a program with its standard output and error going into two pipes, and gathers both while
 * it runs. Drain is the one place that reads the pipes; the waiting methods call it in short
 * rounds until their text, the exit or a deadline comes. An exit status can be collected only
 * once, so whichever method gets it sets reaped_, and after that the process id is no longer
 * signalled or waited for by Signal, Wait or the destructor.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace tarnwick::testing {

std::string BuiltProgram(const std::string& name) { return std::string(TARNWICK_BINARY_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies made by dup2 as descriptors 1
  // and 2 lack the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask, so it is emptied here; a signal blocked in the parent would
  // otherwise not reach the child.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its write ends, or the pipes would never report their end.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The destructor does not run when a constructor throws, so the read ends are closed by hand.
  if (rc != 0) {
    close(out_fd_);
    close(err_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::Drain(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come with data still in the pipe, so it leads to a read as well; at the end
    // read gives 0 and nothing is added.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::DrainWhileRunning(int timeout_ms) {
  size_t before = out_.size() + err_.size();
  Drain(timeout_ms);
  int status = 0;
  // The exit is looked for only after a round without new bytes, so output still arriving is taken
  // first.
  if (out_.size() + err_.size() == before && waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::string ChildProcess::ReadLine(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!DrainWhileRunning(50)) break;
  }
  size_t end = out_.find('\n');
  // An empty result can mean a time-out, an exit or an empty line. Text without its line break
  // stays in out_.
  if (end == std::string::npos) return "";
  std::string line = out_.substr(0, end);
  out_.erase(0, end + 1);
  return line;
}

bool ChildProcess::AwaitStderr(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The text is searched in all the error output so far and is not removed, so a second call finds
  // it again.
  while (err_.find(text) == std::string::npos) {
    if (reaped_ || std::chrono::steady_clock::now() >= deadline) return false;
    DrainWhileRunning(50);
  }
  return true;
}

void ChildProcess::Signal(int signal_number) {
  // Once reaped, the number may belong to another process.
  if (!reaped_) kill(pid_, signal_number);
}

ChildProcess::Result ChildProcess::Wait(int timeout_ms) {
  if (reaped_) {
    // The start value can equal no real total, so at least one round runs; the loop stops when a
    // round adds nothing.
    for (size_t before = ~size_t{0}; before != out_.size() + err_.size();) {
      before = out_.size() + err_.size();
      Drain(0);
    }
    result_.out = out_;
    result_.err = err_;
    return result_;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // Reading while waiting keeps the child from blocking on a full pipe.
    Drain(20);
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The output gathered up to the kill is still returned, with timed_out set.
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  reaped_ = true;
  // Whatever is still in the pipes.
  for (int i = 0; i < 50; ++i) {
    size_t before = out_.size() + err_.size();
    Drain(0);
    if (out_.size() + err_.size() == before) break;
  }
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.out = out_;
  result_.err = err_;
  return result_;
}

ChildProcess::Result RunProgram(const std::vector<std::string>& argv, int timeout_ms) {
  ChildProcess child(argv);
  return child.Wait(timeout_ms);
}

}  // namespace tarnwick::testing
