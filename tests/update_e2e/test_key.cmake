# Makes the tests' release key (in the build tree only) and the update
# settings of the tests' builds: that key and no manifest address, so the
# configuration has to name the test server.
#   cmake -DTOOL=<durev-iziru-release> -DDIR=<folder> [-DEMULATOR=<runner>] -P test_key.cmake
# EMULATOR runs a cross-built tool (Wine for the Windows build).
file(MAKE_DIRECTORY ${DIR})
# keygen never writes over a key.
file(REMOVE ${DIR}/release.key)
# The key's name is relative: a cross-built tool may not take the host's paths.
execute_process(COMMAND ${EMULATOR} ${TOOL} keygen --private-key release.key WORKING_DIRECTORY ${DIR}
                OUTPUT_VARIABLE pub ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT pub MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "release keygen failed (${rc}): ${err}")
endif()
file(WRITE ${DIR}/update_settings.cpp
"// Generated for the tests: a release key made at build time.
#include \"update/update.h\"

namespace durev::update {

std::string_view updatePublicKeys() { return \"${pub}\"; }
std::string_view defaultManifestURL() { return \"\"; }

}  // namespace durev::update
")
