// Boost.JSON has no MinGW build: compile the library from its sources here.
#include <boost/json/src.hpp>
