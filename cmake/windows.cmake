# The Windows build (cross-compiled with cmake/mingw-w64.cmake): the platform-neutral modules and the
# Win32 backends, with their tests, against what Debian packages for mingw-w64 and the header-only
# Boost and nlohmann-json. Left out: the web-view host (no WebView2 SDK here), and the modules that
# need OpenSSL, libcurl, ICU, zstd, bzip2, libdeflate or GLib (not packaged for mingw-w64):
# crypto, url, http, zip, websocket, the framework's app and page bridge, OBS, backup, main, and the
# updater but for its installer start.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# Asio-heavy objects outgrow the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
# A static program needs no MinGW DLL beside it. GCC 12's libstdc++.a defines
# std::type_info::operator== twice under C++23.
add_link_options(-static -Wl,--allow-multiple-definition)
set(LUMO_BUILD_BENCH OFF)

find_package(Threads REQUIRED)

# The header-only libraries from the host, staged on their own: the host's C headers must never
# shadow mingw-w64's.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(lumo_boost_headers INTERFACE)
target_include_directories(lumo_boost_headers SYSTEM INTERFACE ${host_headers})
target_link_libraries(lumo_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS lumo_boost_headers)
add_library(lumo_nlohmann_json INTERFACE)
target_include_directories(lumo_nlohmann_json SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS lumo_nlohmann_json)

include(cmake/modules.cmake)

if(LUMO_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  # Listing the tests runs the program: under Wine, at test time rather than at build time.
  set(LUMO_TEST_DISCOVERY_MODE PRE_TEST)
endif()

lumo_module(common_core    common          DEPS Threads::Threads)
lumo_module(common_async   common/async    DEPS lumo_common_core Boost::headers Threads::Threads)
lumo_module(common_json    common/json     DEPS lumo_common_core nlohmann_json::nlohmann_json)
lumo_module(common_text    common/text     DEPS lumo_common_core
                                           EXCLUDE text.cpp case.cpp text_test.cpp case_test.cpp)
lumo_module(framework      framework       PLATFORM_FOLDERS DEPS lumo_common_core lumo_common_json user32 shell32
                                           TEST_DEPS lumo_shell_studio
                                           EXCLUDE admission.cpp builder.cpp core_window.cpp page_bridge.cpp
                                                   admission_test.cpp bridge_test.cpp e2e_test.cpp)
lumo_module(shell_stats    shell/stats     DEPS lumo_common_core lumo_common_json EXCLUDE stats_test.cpp)
lumo_module(shell_studio   shell/studio    DEPS lumo_common_core lumo_common_json
                                           EXCLUDE filter_package.cpp filter_package_test.cpp beauty_test.cpp
                                                   file_manager_bus_test.cpp open_folder_test.cpp)
lumo_module(shell_hotkeys  shell/hotkeys   DEPS lumo_common_core lumo_common_text lumo_common_json lumo_framework
                                           TEST_DEPS lumo_shell_studio)

# The installer start alone: the rest of the updater needs libcurl and OpenSSL.
add_library(lumo_shell_installer STATIC ${PROJECT_SOURCE_DIR}/src/shell/update/installer_windows.cpp)
target_include_directories(lumo_shell_installer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumo_shell_installer PUBLIC lumo_common_core lumo_common_json lumo_shell_studio)
if(LUMO_BUILD_TESTS)
  add_executable(test_shell_installer ${PROJECT_SOURCE_DIR}/tests/shell/update/installer_windows_test.cpp)
  target_include_directories(test_shell_installer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_shell_installer PRIVATE lumo_shell_installer GTest::gtest GTest::gtest_main)
  gtest_discover_tests(test_shell_installer NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS shell_installer)
endif()

# Compiled but not linked, so that their Windows paths keep building: the studio store export and
# the backup archive, whose crypto, Unicode case and ZIP dependencies are missing here.
add_library(lumo_backup_export_compile_check OBJECT ${PROJECT_SOURCE_DIR}/src/webcast_backup/export/export.cpp
                                                    ${PROJECT_SOURCE_DIR}/src/webcast_backup/archive/archive.cpp)
target_link_libraries(lumo_backup_export_compile_check PRIVATE lumo_common_core lumo_common_json)
