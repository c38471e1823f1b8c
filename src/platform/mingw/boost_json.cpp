// Boost.JSON's compiled part, for builds that take Boost as headers only (the MinGW cross build).
#include <boost/json/src.hpp>
