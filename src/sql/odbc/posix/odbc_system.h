#pragma once

// The system's ODBC API (unixODBC).

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
