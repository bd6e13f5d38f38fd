#pragma once
// While alive, no file of the process may grow (RLIMIT_FSIZE 0): writes fail with EFBIG, also
// for root, which folder permissions would not stop.

#include <sys/resource.h>

#include <csignal>

namespace orva::test {

class NoFileGrowth {
public:
    NoFileGrowth() {
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit none = previous_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileGrowth() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousSignal_);
    }
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

private:
    rlimit previous_{};
    void (*previousSignal_)(int) = nullptr;
};

}  // namespace orva::test
