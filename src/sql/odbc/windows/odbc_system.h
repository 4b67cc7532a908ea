#pragma once

// The system's ODBC API. Windows' headers need windows.h before them.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
