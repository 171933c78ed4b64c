# Installs the build in BUILD_DIR into the staging folder STAGING and checks what arrived there:
# the program and its page-bridge extension, a desktop entry that desktop-file-validate accepts, and the icon in the hicolor
# theme at every size (each PNG as large as its folder says).
#   cmake -DBUILD_DIR=<build> -DSTAGING=<folder> -P check_install.cmake
file(REMOVE_RECURSE "${STAGING}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGING}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(id com.brisol.lumolumo)
set(expected bin/lumo lib/lumo-lumo/web-extensions/liblumo-page-bridge.so share/applications/${id}.desktop
             share/icons/hicolor/scalable/apps/${id}.svg)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/${id}.png)
endforeach()
foreach(path IN LISTS expected)
  if(NOT EXISTS "${STAGING}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(READ "${STAGING}/bin/lumo" magic LIMIT 4 HEX)
if(NOT magic STREQUAL "7f454c46")
  message(FATAL_ERROR "bin/lumo is not a program (${magic})")
endif()

# A PNG's width and height are the two 32-bit big-endian numbers at offset 16.
foreach(size 16 24 32 48 64 128 256)
  set(png "${STAGING}/share/icons/hicolor/${size}x${size}/apps/${id}.png")
  file(READ "${png}" signature LIMIT 8 HEX)
  file(READ "${png}" dims OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING "${dims}" 0 8 w)
  string(SUBSTRING "${dims}" 8 8 h)
  math(EXPR w "0x${w}")
  math(EXPR h "0x${h}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT w EQUAL size OR NOT h EQUAL size)
    message(FATAL_ERROR "${png}: not a ${size}x${size} PNG (${signature}, ${w}x${h})")
  endif()
endforeach()

file(READ "${STAGING}/share/applications/${id}.desktop" entry)
foreach(line "Exec=lumo" "Icon=${id}" "Name=Lumo lumo")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks \"${line}\":\n${entry}")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(NOT DESKTOP_FILE_VALIDATE)
  message(STATUS "desktop-file-validate is not installed")
  return()
endif()
execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} "${STAGING}/share/applications/${id}.desktop"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate:\n${output}")
endif()
file(REMOVE_RECURSE "${STAGING}")
