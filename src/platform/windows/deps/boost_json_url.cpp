// Boost.JSON and Boost.URL compiled once for the Windows build, which has no
// prebuilt Boost libraries: only the installed headers.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
