# Windows x86-64 cross build with Debian's mingw-w64 (posix thread model).
# The program and the tests are single self-contained .exe files (static
# libgcc, libstdc++ and winpthread); ctest runs them under Wine.
#
#   scripts/windows-deps.sh
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries scripts/windows-deps.sh built, one prefix each.
if(NOT DEFINED DUREV_WINDOWS_DEPS)
  if(DEFINED ENV{DUREV_WINDOWS_DEPS})
    set(DUREV_WINDOWS_DEPS "$ENV{DUREV_WINDOWS_DEPS}")
  else()
    set(DUREV_WINDOWS_DEPS /var/cache/durev-iziru/windows-deps)
  endif()
endif()
if(NOT EXISTS ${DUREV_WINDOWS_DEPS}/prefixes.cmake)
  message(FATAL_ERROR "${DUREV_WINDOWS_DEPS}/prefixes.cmake is missing: run scripts/windows-deps.sh first")
endif()
include(${DUREV_WINDOWS_DEPS}/prefixes.cmake)
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DUREV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${DUREV_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The mingw folder holds both libz.a and the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config looks only at the Windows prefixes.
set(_pc_dirs)
foreach(_p ${DUREV_WINDOWS_PREFIXES})
  if(EXISTS ${_p}/lib/pkgconfig)
    list(APPEND _pc_dirs ${_p}/lib/pkgconfig)
  endif()
endforeach()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 / Server 2016 API level.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# ctest (and test discovery) run the .exe files under Wine.
get_filename_component(_durev_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_durev_root}/scripts/wine-run.sh)
