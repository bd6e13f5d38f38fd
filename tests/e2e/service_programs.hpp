#pragma once
// The programs a test executable starts: the harness is built once for every executable that
// uses it, and each names its own service build (the simulated one or the shipped one).

namespace orva::e2e {

struct ServicePrograms {
    const char* service;  // the executable the harness places and starts
    const char* restart;
    const char* assets;
    const char* binDir;  // the build's folder of the service and its commit id
};

// Defined by each test executable (service_programs.cpp, built with its own paths).
const ServicePrograms& servicePrograms();

}  // namespace orva::e2e
