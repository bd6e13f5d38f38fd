#include "app/entry.hpp"

int main() {
    return orva::runOrvalink([] { return std::make_unique<orva::ManagedServices>(); });
}
