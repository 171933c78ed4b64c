// Single instance on Windows: named mutex, hidden message window, copy-data hand-over.
#ifdef _WIN32
#include "framework/windows/single_instance.hpp"

#include "common/file_io.hpp"
#include "common/text_windows.hpp"
#include "framework/single_instance.hpp"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

namespace lumo::framework {
namespace {

using win32::last_error_text;
using win32::widen;

// A later start waits this long for the first instance to take the message.
constexpr UINT kSendTimeoutMs = 5000;

// Converts the UTF-16 text through a filesystem path to UTF-8, reading up to its first NUL.
std::string narrow(const wchar_t* w) { return files::path_to_utf8(std::filesystem::path(w)); }

}  // namespace

// When MAX_PATH is too small, the first call returns the size needed including the NUL. For a
// 300-character folder it returns 301, the buffer grows to 301, and the second call returns 300.
std::string current_folder_utf8() {
  std::wstring folder(MAX_PATH, L'\0');
  DWORD n = GetCurrentDirectoryW(DWORD(folder.size()), folder.data());
  if (n >= folder.size()) {
    folder.resize(n);
    n = GetCurrentDirectoryW(DWORD(folder.size()), folder.data());
  }
  // A failed call (0) or a result not below the buffer size, as when the folder changed between
  // calls, leaves an empty text.
  folder.resize(n < folder.size() ? n : 0);
  return narrow(folder.c_str());
}

// Argument 0 is the program as the command line names it; if the command line cannot be split, the
// list is empty.
std::vector<std::string> own_arguments_utf8() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

LRESULT CALLBACK WindowsInstance::window_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<WindowsInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // Copy-data of any other kind is refused with FALSE and never reaches the receiver.
    if (self == nullptr || data == nullptr || data->dwData != kHandoverDataKind) return FALSE;
    // Copied before the call: the sender's buffer is valid only while this message is handled.
    const std::string bytes(static_cast<const char*>(data->lpData), data->lpData ? data->cbData : 0);
    if (self->receiver_) self->receiver_(bytes);
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The named mutex decides the role: its creator becomes primary with a window, and a later start
// sends `message` to the window it finds or runs on its own without one.
Result<std::unique_ptr<WindowsInstance>> WindowsInstance::claim(std::string_view identifier, std::string_view message,
                                                               Receiver receiver) {
  const SingleInstanceNames names = single_instance_names(identifier);
  std::unique_ptr<WindowsInstance> self(new WindowsInstance());
  self->receiver_ = std::move(receiver);
  self->class_name_ = widen(names.window_class);
  const std::wstring title = widen(names.window_title);

  // Created owned, and GetLastError is read at once because the next calls overwrite it.
  self->mutex_ = CreateMutexW(nullptr, TRUE, widen(names.mutex).c_str());
  const DWORD created = GetLastError();
  if (self->mutex_ == nullptr) return fail("CreateMutexW: " + last_error_text(created));

  // The returned handle opens the existing mutex without owning it, so it is closed and the
  // destructor has no mutex to release.
  if (created == ERROR_ALREADY_EXISTS) {
    CloseHandle(self->mutex_);
    self->mutex_ = nullptr;
    HWND first = FindWindowW(self->class_name_.c_str(), title.c_str());
    if (first == nullptr) return self;  // Ordinary
    COPYDATASTRUCT data{};
    data.dwData = kHandoverDataKind;
    // `message` is sent whole, NUL included; decode_handover cuts it there.
    data.cbData = DWORD(message.size());
    data.lpData = const_cast<char*>(message.data());
    DWORD_PTR answer = 0;
    // SMTO_ABORTIFHUNG gives up at once on a hung first instance; otherwise the wait ends after
    // kSendTimeoutMs. Once a window is found the role is HandedOver, whatever the send returned.
    SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                        &answer);
    self->role_ = Role::HandedOver;
    return self;
  }

  // Only the mutex's creator reaches this point. On the failure returns below, `self` is
  // destroyed, releasing and closing the mutex, so a later start can create it again.
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WindowsInstance::window_procedure;
  wc.hInstance = module;
  wc.lpszClassName = self->class_name_.c_str();
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("RegisterClassExW: " + last_error_text(GetLastError()));
  // Zero size at the origin; never activated, never hit by the mouse, not in the task bar.
  self->window_ = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                  self->class_name_.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  module, self.get());
  // A top-level window is used instead of a message-only one because FindWindowW searches
  // top-level windows.
  if (self->window_ == nullptr) return fail("CreateWindowExW: " + last_error_text(GetLastError()));
  self->role_ = Role::Primary;
  return self;
}

// The window goes before its class, since Windows refuses to unregister a class that still has
// windows; the owned mutex is released before its handle is closed.
WindowsInstance::~WindowsInstance() {
  if (window_) {
    DestroyWindow(window_);
    UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  }
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

// `instance` is declared last and so destroyed first; its window, and with it the receiver that
// uses `callback` and `app` through this Impl, is gone before they are.
struct SingleInstancePlugin::Impl {
  SingleInstanceCallback callback;
  App* app = nullptr;
  std::unique_ptr<WindowsInstance> instance;
};

SingleInstancePlugin::SingleInstancePlugin(SingleInstanceCallback callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
}

SingleInstancePlugin::~SingleInstancePlugin() = default;

// The receiver captures the raw Impl pointer; it stays valid because the Impl owns the instance
// whose window calls it.
Status SingleInstancePlugin::init(App& app) {
  impl_->app = &app;
  Impl* impl = impl_.get();
  auto claim = WindowsInstance::claim(app.context().identifier, encode_handover(current_folder_utf8(), own_arguments_utf8()),
                                      [impl](std::string_view data) {
                                        if (!impl->callback || !impl->app) return;
                                        auto h = decode_handover(data);
                                        impl->callback(*impl->app, std::move(h.args), std::move(h.cwd));
                                      });
  // An error is printed and init succeeds anyway.
  if (!claim) {
    // Without the mutex or the window the program still works, only without the hand-over.
    std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
    return {};
  }
  // Dropping the claim first closes its handles; fflush(nullptr) flushes every C stream because
  // _Exit skips flushing, destructors and atexit handlers.
  if ((*claim)->role() == WindowsInstance::Role::HandedOver) {
    claim->reset();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // An Ordinary claim holds neither mutex nor window but is kept like a primary one.
  impl_->instance = std::move(*claim);
  return {};
}

}  // namespace lumo::framework
#endif
