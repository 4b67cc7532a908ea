// Boost.JSON and Boost.URL compiled from their own sources: Debian ships
// their libraries only for Linux.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
