#pragma once
// The latest-value store as the reading requests see it.

#include "actions/meter_source.hpp"

namespace orva {

class LastValueContainer;

class LastValueStoreSource : public MeasurementSource {
public:
    // Null: the process-wide store, looked up at each request (it is created by its first user).
    explicit LastValueStoreSource(const LastValueContainer* store = nullptr) : store_(store) {}

    std::shared_ptr<const Measurement> latest(const std::string& serial) const override;
    std::vector<std::shared_ptr<const Measurement>> history(const std::string& serial,
                                                            std::size_t maxEntries) const override;
    std::vector<std::string> historySerials() const override;
    std::unique_ptr<HistoryWindow> window(const std::string& serial, std::size_t maxEntries) const override;

private:
    const LastValueContainer& store() const;
    const LastValueContainer* store_;
};

}  // namespace orva
