# What the Windows build does not build yet, each with its reason; the
# configure step says so.
set(DUREV_WINDOWS_LEFT_OUT)
macro(durev_windows_left_out component reason)
  list(APPEND DUREV_WINDOWS_LEFT_OUT ${component})
  message(STATUS "Windows build: ${component} is left out: ${reason}")
endmacro()
# Nothing is left out now; the macro stays for a component that cannot be
# built for Windows yet.

# The test suites built and run under Wine. Not yet: outbound (no suite of its
# own), the SQL, update, command-line and end-to-end suites (a Firebird server,
# the FreeTDS driver, POSIX child processes and loopback servers). The Windows
# side of the engines, of the update swap and of the program as a service have
# suites of their own.
set(DUREV_WINDOWS_TESTS base contract paths sqlguard allowlist config logging credential status service_scm sql_windows
    executor pairing update_windows service_exe update_service_exe)
# The executor's suites (executor, executor_bulk) need the libcurl fix of
# scripts/windows-deps.sh (curl 7.88 connected again the socket its
# open-socket callback handed over, which Windows refuses). Their root-store
# test commits each change to the machine's store, since Wine, unlike
# Windows, shows another handle a change only once it is committed. The
# tunnel against the test gateway: all its tests run under Wine.
list(APPEND DUREV_WINDOWS_TESTS tunnel)
# Protected folders and private files against the system and with recorders
# in place of its functions (tests/secfile_windows); of secfile's and
# platform's own suites the portable tests (service SID, file locks in one
# process, the error mode that keeps crash dumps away). Their tests of POSIX
# modes and owners and across processes (fork) stay Linux-only. Wine keeps no
# DACL (it maps one to mode bits, only ever adding), knows no service
# accounts and makes no junctions or links: the exact descriptors, owners and
# flags are checked with recorders, the junction test is skipped under Wine,
# and the exact DACL read back is checked only on Windows itself.
list(APPEND DUREV_WINDOWS_TESTS secfile_windows secfile platform)
