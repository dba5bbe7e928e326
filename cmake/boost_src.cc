// Boost.JSON and Boost.URL built into the program (the Windows build has
// no Boost libraries to link).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
