#pragma once
// Typed events: the generated command/events.hpp names every listed event once, as a constant of
// Event<Payload>; nothing else can make one, so an emit with an unlisted name does not compile. The
// payload type is a tag for strings (std::string) or for one record type of the pages; a C++ type
// says which tag it fills by specialising `CarriesPayload`, next to its definition, so a payload of the
// wrong type does not compile either.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.hpp"
#include "command/outbound.hpp"
#include "records/record.hpp"

namespace pelmor::events {

struct Listed;

template <class Payload>
class Event {
 public:
  constexpr std::string_view name() const { return m_name; }

 private:
  friend struct Listed;
  constexpr explicit Event(std::string_view name) : m_name(name) {}
  std::string_view m_name;
};

// The payload tags of an event one page emits for another through the shell, and of a name the
// page completes after a prefix (name() is the prefix): the shell passes them on; nothing carries
// them, so the back end cannot send them itself.
struct FromPage;
struct ChannelPrefix;

// True when a V may be sent as the payload `Tag` names; specialised beside each payload type.
template <class Tag, class V>
struct CarriesPayload : std::false_type {};
template <class V>
struct CarriesPayload<std::string, V> : std::is_convertible<const V&, std::string_view> {};

template <class Tag, class V>
concept Carries = CarriesPayload<Tag, std::remove_cvref_t<V>>::value;

// Where a shared layer (the run supervisor, the output readers) sends what its caller names: a
// listed Event of the same payload, or none. Only an Event makes one, so no text becomes an event.
template <class Payload>
class Route {
 public:
  constexpr Route() = default;                                            // none: nothing is sent
  constexpr Route(const Event<Payload>& event) : m_name(event.name()) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view name() const { return m_name; }
  constexpr explicit operator bool() const { return !m_name.empty(); }

 private:
  std::string_view m_name;
};

// The JSON form of a payload: a string, the type's own encode, or a record's encoding; every string
// in it masked, as it leaves the program from here (outbound.hpp).
template <class V>
Json payload_json(const V& value) {
  Json json;
  if constexpr (std::is_convertible_v<const V&, std::string_view>)
    json = Json(std::string(std::string_view(value)));
  else if constexpr (requires {
                       { encode(value) } -> std::convertible_to<Json>;
                     })
    json = encode(value);
  else
    json = records::encode(value);
  outbound::mask_payload(json);
  return json;
}

}  // namespace pelmor::events
