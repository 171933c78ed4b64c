# lumo_module(NAME DIR DEPS ...): static library lumo_NAME from src/DIR/*.cpp (one folder, not recursive),
# a test executable test_NAME from tests/DIR/*.cpp when that folder has sources, and a benchmark
# executable bench_NAME from bench/DIR/*.cpp likewise. PLATFORM_FOLDERS: the module keeps its platform
# backends in a folder per platform, src/DIR/gtk on Linux and src/DIR/windows on Windows
# (tests/DIR/gtk|windows likewise), which the build of that platform alone adds. Without it a
# subfolder is a module of its own (src/shell/windows holds the window commands).
# EXCLUDE names files (of src/DIR, tests/DIR or bench/DIR) that a build leaves out. E2E is a gtest
# filter for the module's end-to-end tests, which count as LUMO_E2E_PROCESSORS slots of `ctest -j`.
set(LUMO_TEST_DISCOVERY_MODE POST_BUILD CACHE STRING "gtest_discover_tests mode (PRE_TEST when cross-compiling)")
# An end-to-end test runs an X server, a window manager, the program and its web processes: on a
# small machine `ctest -j` runs fewer of them side by side.
set(LUMO_E2E_PROCESSORS 2)
if(WIN32)
  set(LUMO_PLATFORM_DIR windows)
else()
  set(LUMO_PLATFORM_DIR gtk)
endif()
function(lumo_exclude LIST)
  foreach(name ${ARGN})
    list(FILTER ${LIST} EXCLUDE REGEX "/${name}$")
  endforeach()
  set(${LIST} ${${LIST}} PARENT_SCOPE)
endfunction()

function(lumo_module NAME DIR)
  cmake_parse_arguments(M "PLATFORM_FOLDERS" "E2E" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(globs ${DIR}/*.cpp)
  if(M_PLATFORM_FOLDERS)
    list(APPEND globs ${DIR}/${LUMO_PLATFORM_DIR}/*.cpp)
  endif()
  list(TRANSFORM globs PREPEND ${PROJECT_SOURCE_DIR}/src/ OUTPUT_VARIABLE source_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  lumo_exclude(sources ${M_EXCLUDE})
  if(sources)
    add_library(lumo_${NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(lumo_${NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(lumo_${NAME} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumo_${NAME} ${scope} ${M_DEPS})

  if(LUMO_BUILD_TESTS)
    list(TRANSFORM globs PREPEND ${PROJECT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE test_globs)
    file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
    lumo_exclude(tests ${M_EXCLUDE})
    if(tests)
      add_executable(test_${NAME} ${tests})
      target_include_directories(test_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(test_${NAME} PRIVATE lumo_${NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(test_${NAME} PRIVATE
        LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
      set(unit_filter "")
      if(M_E2E)
        gtest_discover_tests(test_${NAME} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${LUMO_TEST_DISCOVERY_MODE}
                             TEST_FILTER "${M_E2E}" PROPERTIES LABELS ${NAME} PROCESSORS ${LUMO_E2E_PROCESSORS})
        set(unit_filter TEST_FILTER "-${M_E2E}")
      endif()
      gtest_discover_tests(test_${NAME} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${LUMO_TEST_DISCOVERY_MODE}
                           ${unit_filter} PROPERTIES LABELS ${NAME})
    endif()
  endif()
  if(LUMO_BUILD_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${DIR}/*.cpp)
    lumo_exclude(benches ${M_EXCLUDE})
    if(benches)
      add_executable(bench_${NAME} ${benches})
      target_include_directories(bench_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # tests/support helpers
      target_link_libraries(bench_${NAME} PRIVATE lumo_${NAME} benchmark::benchmark benchmark::benchmark_main)
      target_compile_definitions(bench_${NAME} PRIVATE
        LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    endif()
  endif()
endfunction()
