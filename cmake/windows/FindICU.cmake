# Windows build: Debian ships no ICU for mingw. The agent needs only a few
# character properties (general category, simple case mappings and folding,
# White_Space), so ICU::uc is a small library answering them with ICU's
# names from tables generated from the Unicode Character Database
# (Debian's unicode-data, /usr/share/unicode).
if(TARGET ICU::uc)
  set(ICU_FOUND TRUE)
  return()
endif()
set(DUREV_UNICODE_DATA_DIR "/usr/share/unicode" CACHE PATH "Unicode Character Database (UnicodeData.txt, ...)")
if(NOT EXISTS ${DUREV_UNICODE_DATA_DIR}/UnicodeData.txt)
  message(FATAL_ERROR "${DUREV_UNICODE_DATA_DIR}/UnicodeData.txt is missing: install unicode-data")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_icu_dir ${PROJECT_SOURCE_DIR}/src/platform/windows/icu_subset)
set(_icu_out ${CMAKE_BINARY_DIR}/icu_subset)
add_custom_command(OUTPUT ${_icu_out}/unicode_tables.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_icu_out}
  COMMAND Python3::Interpreter ${_icu_dir}/gen_tables.py ${DUREV_UNICODE_DATA_DIR} ${_icu_out}/unicode_tables.inc
  DEPENDS ${_icu_dir}/gen_tables.py ${DUREV_UNICODE_DATA_DIR}/UnicodeData.txt
          ${DUREV_UNICODE_DATA_DIR}/CaseFolding.txt ${DUREV_UNICODE_DATA_DIR}/PropList.txt
  VERBATIM)
add_library(durev_icu_subset STATIC ${_icu_dir}/uchar.cpp ${_icu_out}/unicode_tables.inc)
target_include_directories(durev_icu_subset PUBLIC ${_icu_dir} PRIVATE ${_icu_out})
add_library(ICU::uc ALIAS durev_icu_subset)
set(ICU_FOUND TRUE)
set(ICU_VERSION 72)
