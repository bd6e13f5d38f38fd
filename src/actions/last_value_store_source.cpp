/*
 * Answers the reading requests from the latest-value store, handing each call on to the store that
 * store() picks.
 */
#include "actions/last_value_store_source.hpp"

#include "measurement/last_value_container.hpp"

namespace orva {

const LastValueContainer& LastValueStoreSource::store() const {
    // Chosen anew on each call and returned by reference: this object owns no store, so one given
    // to it must outlive it.
    return store_ ? *store_ : LastValueContainer::instance();
}

std::shared_ptr<const Measurement> LastValueStoreSource::latest(const std::string& serial) const {
    return store().find(serial);
}

std::vector<std::shared_ptr<const Measurement>> LastValueStoreSource::history(const std::string& serial,
                                                                              std::size_t maxEntries) const {
    return store().get_allBuffer(serial, maxEntries);
}

std::vector<std::string> LastValueStoreSource::historySerials() const { return store().serials(); }

std::unique_ptr<HistoryWindow> LastValueStoreSource::window(const std::string& serial, std::size_t maxEntries) const {
    return store().window(serial, maxEntries);
}

}  // namespace orva
