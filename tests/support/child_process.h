#ifndef TARNWICK_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TARNWICK_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::testing {

// Path of a program built beside the tests.
std::string BuiltProgram(const std::string& name);

// A program started with its stdout and stderr captured.
class ChildProcess {
 public:
  struct Result {
    int exit_code = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
    bool timed_out = false;
  };

  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads one line of stdout (without the newline); empty on end or time-out.
  std::string ReadLine(int timeout_ms);
  // Waits until stderr so far holds `text`; false on time-out or end.
  bool AwaitStderr(const std::string& text, int timeout_ms);
  void Signal(int signal_number);
  // Waits for the end, collecting output; SIGKILLs after `timeout_ms`.
  Result Wait(int timeout_ms);

 private:
  void Drain(int timeout_ms);
  // Drain, then reaps the child if it has ended and nothing more came; false
  // once reaped.
  bool DrainWhileRunning(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  Result result_;
};

// Runs a program to its end.
ChildProcess::Result RunProgram(const std::vector<std::string>& argv, int timeout_ms = 30000);

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_CHILD_PROCESS_H_
