/*
 * Gives the empty store an open call that throws for every request.
 */
#include "files/meter_file_store.hpp"

#include <stdexcept>

namespace orva {

StoredFile EmptyMeterFileStore::openDownloadedFile(const std::string&, const std::string&) {
    throw std::runtime_error("gettingNonExistingFile");
}

}  // namespace orva
