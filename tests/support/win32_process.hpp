// Windows tests: running the test program itself again as a helper process, and waiting for it
// while this thread's windows keep answering their messages.
#pragma once
#ifdef _WIN32

#include "common/file_io.hpp"
#include "common/win32_text.hpp"
#include "shell/studio/file_manager.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing {

// This process's arguments as UTF-8, the program first.
inline std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; argv && i < count; ++i) args.push_back(files::path_to_utf8(std::filesystem::path(argv[i])));
  if (argv) LocalFree(argv);
  return args;
}

inline std::filesystem::path own_program() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), DWORD(name.size())));
  return std::filesystem::path(name);
}

// Runs `mode` instead of the tests when the program was started as `<program> --child=<name> ...`.
// Use at namespace scope: static const lumo::testing::ChildMode mode("name", [](args) { ...; return code; });
struct ChildMode {
  ChildMode(const char* name, const std::function<int(const std::vector<std::string>&)>& mode) {
    const auto args = own_arguments();
    if (args.size() >= 2 && args[1] == std::string("--child=") + name) ExitProcess(UINT(mode(args)));
  }
};

// Pumps this thread's messages until `done` holds or `limit` passes; true when it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// A helper process, placed in a job that ends it when this process ends, and ended (if it still
// runs) when dropped.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
               const std::optional<std::filesystem::path>& folder = std::nullopt) {
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_) SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    args.insert(args.begin(), files::path_to_utf8(program));
    std::wstring line = win32::widen(studio::windows_command_line(args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder ? folder->c_str() : nullptr, &si, &pi)) {
      error_ = win32::last_error_text(GetLastError());
      return;
    }
    if (job_) AssignProcessToJobObject(job_, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
  ~ChildProcess() {
    if (process_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    if (job_) CloseHandle(job_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }

  // The exit code, pumping messages meanwhile; nullopt when it did not end within `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!process_) return std::nullopt;
    const bool ended = pump_until([&] { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }, limit);
    if (!ended) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  std::string error_;
};

// A name no other test run uses at the same time.
inline std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(GetTickCount64());
}

}  // namespace lumo::testing

#endif
