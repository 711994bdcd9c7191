#pragma once
// Which run records fill which listed payload types (command/event.hpp: `CarriesPayload`).
#include <type_traits>

#include "command/events.hpp"
#include "records/run_events.hpp"

namespace pelmor::events {

// An end may name itself as an error too: the pages read the end's keys and pass over "error".
template <>
struct CarriesPayload<RunEndEvent, records::RunEnded> : std::true_type {};
template <>
struct CarriesPayload<RunEndEvent, records::RunEndedError> : std::true_type {};
template <>
struct CarriesPayload<RunFinalizedEvent, records::RunFinalized> : std::true_type {};
template <>
struct CarriesPayload<RunFinalizedEvent, records::RunFinalizedForced> : std::true_type {};
template <>
struct CarriesPayload<KioskHostStarted, records::RunStarted> : std::true_type {};
template <>
struct CarriesPayload<KioskHostStopped, records::RunStopped> : std::true_type {};
template <>
struct CarriesPayload<KioskHostStopError, records::RunError> : std::true_type {};
template <>
struct CarriesPayload<KioskHostStopError, records::RunEndedError> : std::true_type {};

}  // namespace pelmor::events
