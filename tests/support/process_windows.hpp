// Windows tests: running the test program itself again as a helper process, and waiting for it
// while this thread's windows keep answering their messages.
#pragma once
#ifdef _WIN32

#include "common/file_io.hpp"
#include "common/text_windows.hpp"
#include "shell/studio/file_manager.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// A stand-in for a program that the code under test starts by name (explorer, msiexec): a copy of
// the test program under that name in the working folder, which the program search tries before
// the system folders. Started so, the copy holds a named mutex until it ends (so that the test can
// wait for its end), writes the arguments it got into a record file and ends. The test program
// must call StandIn::run_if_started_as(name) from a static initializer.
class StandIn {
 public:
  static constexpr const char* kRecordVariable = "LUMO_TEST_STAND_IN_RECORD";
  static constexpr const char* kMutexVariable = "LUMO_TEST_STAND_IN_MUTEX";

  static void run_if_started_as(const wchar_t* program_name) {
    if (own_program().filename() != program_name) return;
    const auto mutex_name = files::env_utf8(kMutexVariable);
    const auto record = files::env_utf8(kRecordVariable);
    if (!mutex_name || !record) ExitProcess(2);
    CreateMutexW(nullptr, TRUE, win32::widen(*mutex_name).c_str());
    std::string text;
    for (const auto& arg : own_arguments()) text += arg + "\n";
    const std::filesystem::path temp = files::path_from_utf8(*record + ".part");
    std::ofstream(temp, std::ios::binary) << text;
    ExitProcess(files::rename_over(temp, files::path_from_utf8(*record)) ? 0 : 3);
  }

  // Installs the stand-in as `program_name` in `folder` and makes `folder` the working folder.
  StandIn(const std::filesystem::path& folder, const wchar_t* program_name)
      : record_(folder / "stand-in-arguments.txt"), mutex_name_(unique_name("lumo-test-stand-in")) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(own_program(), folder / program_name);
    GetCurrentDirectoryW(MAX_PATH, saved_folder_);
    SetCurrentDirectoryW(folder.c_str());
    _wputenv_s(win32::widen(kRecordVariable).c_str(), record_.c_str());
    _wputenv_s(win32::widen(kMutexVariable).c_str(), win32::widen(mutex_name_).c_str());
  }
  ~StandIn() {
    SetCurrentDirectoryW(saved_folder_);
    _wputenv_s(win32::widen(kRecordVariable).c_str(), L"");
    _wputenv_s(win32::widen(kMutexVariable).c_str(), L"");
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool started() const { return std::filesystem::exists(record_); }

  // The arguments the stand-in got (its own name left out), once it has ended.
  std::vector<std::string> arguments() {
    if (!pump_until([&] { return started(); })) return {"<not started>"};
    if (HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, win32::widen(mutex_name_).c_str())) {
      const DWORD waited = WaitForSingleObject(m, 60000);
      CloseHandle(m);
      if (waited != WAIT_ABANDONED && waited != WAIT_OBJECT_0) return {"<still running>"};
    }
    std::ifstream in(record_, std::ios::binary);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    if (!args.empty()) args.erase(args.begin());
    return args;
  }

 private:
  std::filesystem::path record_;
  std::string mutex_name_;
  wchar_t saved_folder_[MAX_PATH] = {};
};

}  // namespace lumo::testing

#endif
