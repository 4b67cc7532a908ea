# DUREV_SANITIZE_ENV: the sanitizers' run-time options for the tests (see
# durev_test), with the suppressions of tests/sanitizers/: third-party code only.
set(_durev_supp ${PROJECT_SOURCE_DIR}/tests/sanitizers)
set(DUREV_SANITIZE_ENV "")
if(DUREV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(DUREV_SANITIZE_ENV
      ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
      LSAN_OPTIONS=suppressions=${_durev_supp}/lsan.supp:print_suppressions=0
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${_durev_supp}/ubsan.supp)
elseif(DUREV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(DUREV_SANITIZE_ENV TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_durev_supp}/tsan.supp)
elseif(NOT DUREV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DUREV_SANITIZE must be '', 'address' or 'thread'")
endif()
