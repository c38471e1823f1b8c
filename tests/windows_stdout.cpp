// Windows: standard output in binary mode before main, so that test lists and
// reports end their lines with "\n" alone, as CTest on the build machine reads them.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {
const int kBinaryStdout = _setmode(_fileno(stdout), _O_BINARY);
}  // namespace
