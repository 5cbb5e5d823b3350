# The Windows build, cross-compiled with cmake/mingw-w64.cmake (or built on Windows).
# quillory_win holds the Windows operations and window class; quillory-wincheck links them
# all. The server (quillory.exe) and the launcher that carries it need every library of the
# Linux build in a Windows form; when one is missing, only the Windows pieces are built.
set(QUILLORY_TESTS OFF CACHE BOOL "Build the tests" FORCE)
set(QUILLORY_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

find_package(PkgConfig QUIET)
find_package(Threads REQUIRED)
find_package(OpenSSL QUIET)
find_package(nlohmann_json 3 QUIET)
set(QUILLORY_WIN_MISSING "")
if(NOT OpenSSL_FOUND)
  list(APPEND QUILLORY_WIN_MISSING openssl)
endif()
if(NOT nlohmann_json_FOUND)
  list(APPEND QUILLORY_WIN_MISSING nlohmann-json)
endif()
foreach(mod cpp-httplib sqlite3 libpcre2-8 libutf8proc zlib libbrotlienc simdjson libzip pugixml python3-embed libqrencode)
  string(MAKE_C_IDENTIFIER "QW_${mod}" var)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${var} QUIET ${mod})
  endif()
  if(NOT ${var}_FOUND)
    list(APPEND QUILLORY_WIN_MISSING ${mod})
  endif()
endforeach()

file(GLOB QUILLORY_WIN_SOURCES CONFIGURE_DEPENDS src/platform/windows/*.cpp)
list(APPEND QUILLORY_WIN_SOURCES src/util/process_common.cpp src/shell/windows/win_windows.cpp)
set(QUILLORY_WIN_DEFS UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(QUILLORY_WIN_LIBS gdiplus shell32 ole32 user32 gdi32 ws2_32)

if(QUILLORY_WIN_MISSING)
  list(JOIN QUILLORY_WIN_MISSING ", " missing)
  message(STATUS "Windows build: no Windows form of ${missing}: quillory.exe and quillory-launcher.exe are "
                 "not built; the Windows operations (quillory_win) and quillory-wincheck.exe are, and the "
                 "launcher's sources are compiled.")
  set(QUILLORY_WIN_FULL OFF)
  add_library(quillory_win STATIC ${QUILLORY_WIN_SOURCES})
  target_include_directories(quillory_win PUBLIC src)
  target_compile_definitions(quillory_win PUBLIC ${QUILLORY_WIN_DEFS})
  target_compile_options(quillory_win PRIVATE -Wall -Wextra)
  target_link_libraries(quillory_win PUBLIC ${QUILLORY_WIN_LIBS} Threads::Threads)
  add_executable(quillory-wincheck src/shell/windows/win_check_main.cpp)
  target_link_libraries(quillory-wincheck PRIVATE quillory_win)
  # One file to copy: no mingw runtime DLLs beside it.
  target_link_options(quillory-wincheck PRIVATE -static)
  # The launcher and the shared shell steps are still compiled (not linked): besides the core's
  # own headers they need only the header-only JSON and HTTP libraries, whose Debian headers
  # serve any target. Only those two are made visible, never the build machine's include folder.
  find_path(QW_HOST_JSON nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(QW_HOST_HTTPLIB httplib.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(QW_HOST_JSON AND QW_HOST_HTTPLIB)
    set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
    file(MAKE_DIRECTORY ${host_headers})
    file(CREATE_LINK ${QW_HOST_JSON}/nlohmann ${host_headers}/nlohmann SYMBOLIC)
    file(CREATE_LINK ${QW_HOST_HTTPLIB}/httplib.h ${host_headers}/httplib.h SYMBOLIC)
    add_library(quillory_launcher_compiled OBJECT src/shell/shell.cpp src/shell/windows/launcher_main.cpp)
    target_include_directories(quillory_launcher_compiled PRIVATE src ${host_headers})
    target_compile_definitions(quillory_launcher_compiled PRIVATE ${QUILLORY_WIN_DEFS})
    target_compile_options(quillory_launcher_compiled PRIVATE -Wall -Wextra)
  endif()
else()
  set(QUILLORY_WIN_FULL ON)
  # The whole program: the top-level file builds quillory_core (with src/platform/windows),
  # quillory.exe and quillory_shell; the launcher follows once those targets exist.
  add_compile_definitions(${QUILLORY_WIN_DEFS})
  function(quillory_windows_launcher)
    target_link_libraries(quillory_core PUBLIC ${QUILLORY_WIN_LIBS})
    add_executable(quillory-launcher WIN32 src/shell/windows/win_windows.cpp src/shell/windows/launcher_main.cpp)
    target_link_libraries(quillory-launcher PRIVATE quillory_shell ${QUILLORY_WIN_LIBS})
    add_executable(quillory-wincheck src/shell/windows/win_check_main.cpp src/shell/windows/win_windows.cpp)
    target_link_libraries(quillory-wincheck PRIVATE quillory_core ${QUILLORY_WIN_LIBS})
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillory_windows_launcher)
endif()
