// Single instance on Windows: a named mutex tells the first start from later ones; the first
// keeps a hidden message window that later starts find by class and title and send their
// hand-over to as copy-data.
#pragma once
#ifdef _WIN32

#include "common/result.hpp"
#include "framework/single_instance_names.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

class WindowsInstance {
 public:
  enum class Role {
    Primary,     // owns the mutex and the hidden window
    HandedOver,  // the first instance's window took the message
    Ordinary,    // the mutex exists but no window answers: run on our own
  };
  // Called with each hand-over's bytes as sent, on the thread that claimed, from its message loop.
  using Receiver = std::function<void(std::string_view data)>;

  static Result<std::unique_ptr<WindowsInstance>> claim(std::string_view identifier, std::string_view message,
                                                        Receiver receiver);
  ~WindowsInstance();
  WindowsInstance(const WindowsInstance&) = delete;
  WindowsInstance& operator=(const WindowsInstance&) = delete;

  Role role() const { return role_; }
  HWND window() const { return window_; }

 private:
  WindowsInstance() = default;
  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  Role role_ = Role::Ordinary;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::wstring class_name_;
  Receiver receiver_;
};

// The process's working folder and its arguments (the program first), as UTF-8.
std::string current_folder_utf8();
std::vector<std::string> own_arguments_utf8();

}  // namespace lumo::framework

#endif
