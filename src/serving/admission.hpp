#pragma once
// A new connection's way into its server's connection table: it waits while no place can be had
// (when the server parks newcomers), takes a place (the connection that gives way is closed),
// or is refused, logged once while its address stays over its share. The session provides
// id(), closer() and start().

#include <memory>
#include <string>
#include <utility>

#include "serving/connection_table.hpp"
#include "serving/parked_admissions.hpp"

namespace orva {

// `logRefusal()` logs the refusal; the session ends with the last reference to it.
template <class Session, class LogRefusal>
void admitInto(ConnectionTable& table, const std::shared_ptr<Session>& session, const std::string& address,
               ConnectionTable::Phase phase, const LogRefusal& logRefusal) {
    auto admission = table.admit(session->id(), address, phase, session->closer());
    if (!admission.admitted) {
        if (admission.reportRefusal) logRefusal();
        return;
    }
    if (admission.evict) admission.evict();
    session->start();
}

// The same, after waiting in `parking` while the table has no place that may be had.
template <class Session, class LogRefusal>
void admitOrPark(ParkedAdmissions& parking, ConnectionTable& table, std::shared_ptr<Session> session,
                 std::string address, ConnectionTable::Phase phase, LogRefusal logRefusal) {
    if (parking.park([&parking, &table, session, address, phase, logRefusal] {
            admitOrPark(parking, table, session, address, phase, logRefusal);
        }))
        return;
    admitInto(table, session, address, phase, logRefusal);
}

}  // namespace orva
