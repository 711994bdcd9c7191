#pragma once
// The one JSON value type of the back end. ordered_json keeps keys in the order they are written,
// so every answer, event and file carries its keys in the declared order.
#include <nlohmann/json.hpp>

namespace pelmor {
using Json = nlohmann::ordered_json;
}
