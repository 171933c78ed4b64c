// Setting and clearing environment variables in tests, the same way on every platform.
// Values are UTF-8; on Windows they go in through the wide CRT, so _wgetenv sees them exactly.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "common/text_windows.hpp"
#endif

namespace lumo::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(win32::widen(name).c_str(), win32::widen(value).c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _wputenv_s(win32::widen(name).c_str(), L"");
#else
  ::unsetenv(name);
#endif
}

}  // namespace lumo::testing
