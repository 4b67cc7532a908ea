# The Firebird client for the Windows build: fbclient.dll is loaded at run
# time (src/sql/firebird/client_windows.cpp), so only the headers are needed.
# The object-oriented API headers are portable, and Debian ships them for
# Linux only: the cross build sees just those files, never /usr/include.
find_path(DUREV_FIREBIRD_HEADERS firebird/Interface.h PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(FBCLIENT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/firebird-headers)
file(MAKE_DIRECTORY ${FBCLIENT_INCLUDE_DIR})
foreach(_f firebird ibase.h iberror.h)
  if(NOT EXISTS ${FBCLIENT_INCLUDE_DIR}/${_f})
    file(CREATE_LINK ${DUREV_FIREBIRD_HEADERS}/${_f} ${FBCLIENT_INCLUDE_DIR}/${_f} SYMBOLIC)
  endif()
endforeach()
# The registry read that finds an installed client.
set(FBCLIENT_LIBRARY advapi32)
set(DUREV_FBCLIENT_SOURCE firebird/client_windows.cpp)
