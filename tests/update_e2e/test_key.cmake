# Makes the tests' release key (in the build tree only) and the update
# settings of the tests' builds: that key and no manifest address, so the
# configuration has to name the test server.
#   cmake -DTOOL=<durev-iziru-release> -DDIR=<folder> -P test_key.cmake
file(MAKE_DIRECTORY ${DIR})
# keygen never writes over a key.
file(REMOVE ${DIR}/release.key)
execute_process(COMMAND ${TOOL} keygen --private-key ${DIR}/release.key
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
