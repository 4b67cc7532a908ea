# The Windows build's libraries that Debian ships only for Linux, or only
# with Linux build files: Boost.JSON and Boost.URL from their single-source
# headers, CLI11 from its headers. scripts/windows-deps.sh exposes just
# those header folders to the cross build.
find_package(Boost 1.81 REQUIRED)
add_library(durev_boost_json_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json_url.cpp)
target_link_libraries(durev_boost_json_url PUBLIC Boost::headers)
# Asio and the resolver need Winsock.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(Boost::json ALIAS durev_boost_json_url)
add_library(Boost::url ALIAS durev_boost_json_url)

find_path(DUREV_CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${DUREV_CLI11_INCLUDE_DIR})
