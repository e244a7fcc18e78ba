#ifndef MOVEIT_CORE_TEST_CHILD_PROCESS_H
#define MOVEIT_CORE_TEST_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

/// A program of the workspace (found on PATH) in a process group of its own, its output into a log file; it gets
/// SIGTERM when this process ends, and SIGINT when the object goes
class ChildProcess
{
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log)
  {
    std::vector<char*> args;
    for (const std::string& a : argv)
    {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0)
    {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0)
      {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildProcess()
  {
    interrupt();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const
  {
    return pid_ > 0;
  }
  pid_t pid() const
  {
    return pid_;
  }
  /// Sends SIGINT and waits for the end; after 20 s the whole group gets SIGKILL. How long it took to end [s].
  double interrupt()
  {
    if (pid_ <= 0)
    {
      return 0.0;
    }
    kill(pid_, SIGINT);
    const auto since = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(); };
    while (waitpid(pid_, nullptr, WNOHANG) == 0)
    {
      if (seconds() > 20.0)
      {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = seconds();
    // What the program started and left behind (a node whose launcher was killed)
    kill(-pid_, SIGKILL);
    pid_ = -1;
    return took;
  }

 private:
  pid_t pid_ = -1;
};

#endif
