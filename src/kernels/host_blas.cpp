// The host's BLAS, identified by the file that holds its dgemm.
#include "kernels/host_blas.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#include <climits>
#endif

namespace mavrek {
namespace kern {

namespace {

// The reference BLAS: R's own (libRblas, when R is built with its internal
// BLAS) or the netlib one installed as the default alternative by Debian
// and Ubuntu (.../blas/libblas.so.3, reached through the symbolic links of
// the alternatives system, hence the real path). Where the file cannot be
// found (no dladdr, as on Windows), the host's BLAS is kept: the products
// are then what they always were.
bool host_blas_is_reference() {
#if defined(__unix__) || defined(__APPLE__)
    Dl_info info;
    void* sym = reinterpret_cast<void*>(&F77_NAME(dgemm));
    if (dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return false;
    std::string path = info.dli_fname;
    char buf[PATH_MAX];
    if (realpath(info.dli_fname, buf) != nullptr) path = buf;
    return path.find("libRblas") != std::string::npos ||
           path.find("/blas/libblas.") != std::string::npos;
#else
    return false;
#endif
}

}  // namespace

bool products_on_eigen() {
    static const bool reference = host_blas_is_reference();
    const char* env = std::getenv("MAVREK_HOST_BLAS");
    if (env != nullptr && std::strcmp(env, "1") == 0) return false;
    if (env != nullptr && std::strcmp(env, "0") == 0) return true;
    return reference;
}

}  // namespace kern
}  // namespace mavrek
