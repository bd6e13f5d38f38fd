#pragma once
// The one clock of the latest-value store: it stamps history entries and ages them, so the two
// always agree. It gives UTC seconds since the epoch (no time zone, no daylight-saving fold).
// The service plugs the trusted current time in here; it must answer at once (a cached offset),
// since every stored measurement asks it.

namespace orva {

class TrustedClock {
public:
    virtual ~TrustedClock() = default;
    virtual double nowEpochSeconds() = 0;
};

// The machine's own UTC clock, until a trusted time source is plugged in.
class SystemUtcClock final : public TrustedClock {
public:
    double nowEpochSeconds() override;
};

}  // namespace orva
