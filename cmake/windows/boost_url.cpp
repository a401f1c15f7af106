// Boost.URL has no MinGW build: compile the library from its sources here.
#include <boost/url/src.hpp>
