# What the Windows build does not build yet, each with its reason; the
# configure step says so.
set(DUREV_WINDOWS_LEFT_OUT)
macro(durev_windows_left_out component reason)
  list(APPEND DUREV_WINDOWS_LEFT_OUT ${component})
  message(STATUS "Windows build: ${component} is left out: ${reason}")
endmacro()

durev_windows_left_out(sql "the Firebird client is linked, not yet loaded from fbclient.dll at run time")
durev_windows_left_out(agent "it needs the SQL executor (sql)")
durev_windows_left_out(cli "the program needs the agent run (agent)")
durev_windows_left_out(update "its staging and swap still use POSIX file calls")

# The test suites built and run under Wine. Not yet: executor, tunnel,
# outbound and pairing (their loopback HTTP servers and test gateway are
# written against POSIX sockets), secfile and platform (their tests read POSIX
# modes and owners and fork; the DACL counterparts are to come).
set(DUREV_WINDOWS_TESTS base contract paths sqlguard allowlist config logging credential status service_scm)
