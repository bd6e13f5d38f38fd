/*
 * Gives the harness this executable's program paths, taken from macros set by the build.
 */
#include "e2e/service_programs.hpp"

namespace orva::e2e {

const ServicePrograms& servicePrograms() {
    static const ServicePrograms programs{ORVA_E2E_BINARY, ORVA_E2E_RESTART, ORVA_E2E_ASSETS, ORVA_E2E_BIN_DIR};
    return programs;
}

}  // namespace orva::e2e
