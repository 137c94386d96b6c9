// Boost.JSON's compiled part, built here against libc++: the packaged library
// is built against libstdc++ and cannot be linked into the fuzz targets.
#include <boost/json/src.hpp>
