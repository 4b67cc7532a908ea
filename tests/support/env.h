#pragma once
// Setting and removing an environment variable of the test process, on POSIX
// and on Windows (whose C runtime has no setenv).

#include <stdlib.h>

#include <string>

namespace durev::support {

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");  // an empty value removes it
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace durev::support
