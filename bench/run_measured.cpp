// Runs a command and prints "<wall seconds> <peak resident KiB> <exit code>
// <CPU seconds>" on stderr, taken from wait4 of the child: CPU time, unlike
// wall time, holds on a machine busy with other work.
// Usage: run_measured [--cpu N] [--threads FILE] CMD ARGS...
// --cpu N pins the command to CPU N. --threads FILE appends one line to FILE
// with the CPU seconds of the command's threads by role, read from
// /proc/PID/task/*/schedstat every millisecond while it runs:
//   main=S transport=S walk=S flusher=S other=S total=S
// A thread named "zlib-walk" is the walk; the flusher is the one seen waiting
// in futex or fdatasync and never in poll; the transport is the busiest of
// the rest (the other poller waits for signals). total is the whole
// process, from wait4.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

struct ThreadSeen {
  double cpu = 0;  // seconds, the last reading
  std::string name;
  bool waited_in_poll = false;
  bool waited_in_futex_or_sync = false;
};

// x86-64 system call numbers, as /proc/TID/syscall gives them.
constexpr long kPoll = 7, kFdatasync = 75, kFutex = 202, kPpoll = 271;

void Sample(pid_t pid, std::map<long, ThreadSeen>& threads) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + "/" + entry->d_name;
    double ns = 0;
    std::ifstream schedstat(task + "/schedstat");
    if (!(schedstat >> ns)) continue;
    ThreadSeen& seen = threads[std::strtol(entry->d_name, nullptr, 10)];
    seen.cpu = ns / 1e9;
    std::ifstream comm(task + "/comm");
    std::getline(comm, seen.name);
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    if (syscall >> number) {
      seen.waited_in_poll |= number == kPoll || number == kPpoll;
      seen.waited_in_futex_or_sync |= number == kFutex || number == kFdatasync;
    }
  }
  closedir(tasks);
}

void WriteThreads(const char* path, pid_t pid, const std::map<long, ThreadSeen>& threads, double total) {
  double main = 0, walk = 0, flusher = 0, other = 0;
  double transport = 0;
  for (const auto& [tid, seen] : threads) {
    if (tid == pid) {
      main = seen.cpu;
    } else if (seen.name == "zlib-walk") {
      walk += seen.cpu;
    } else if (seen.waited_in_futex_or_sync && !seen.waited_in_poll) {
      flusher += seen.cpu;
    } else if (seen.cpu > transport) {
      other += transport;
      transport = seen.cpu;
    } else {
      other += seen.cpu;
    }
  }
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "main=%.4f transport=%.4f walk=%.4f flusher=%.4f other=%.4f total=%.4f\n", main, transport, walk,
                 flusher, other, total);
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int cpu = -1;
  const char* threads_path = nullptr;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--cpu") == 0) {
      cpu = std::atoi(argv[first + 1]);
    } else if (std::strcmp(argv[first], "--threads") == 0) {
      threads_path = argv[first + 1];
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: run_measured [--cpu N] [--threads FILE] CMD ARGS...\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        _exit(127);
      }
    }
    execvp(argv[first], argv + first);
    std::perror(argv[first]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  std::map<long, ThreadSeen> threads;
  pid_t done = 0;
  while (pid > 0 && (done = wait4(pid, &status, threads_path ? WNOHANG : 0, &usage)) == 0) {
    Sample(pid, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid < 0 || done < 0) {
    std::perror("run_measured");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (threads_path) WriteThreads(threads_path, pid, threads, cpu_seconds);
  std::fprintf(stderr, "%.6f %ld %d %.4f\n", seconds, usage.ru_maxrss, code, cpu_seconds);
  return code;
}
