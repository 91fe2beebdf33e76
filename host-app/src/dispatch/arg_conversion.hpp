// Conversion of one JSON argument to its table type. The reasons are the texts that fill
// the "invalid args" error; they say what was found and what the table expects.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "common/result.hpp"
#include "host-app/command_call.hpp"
#include "host-app/command_table.hpp"

namespace tunevane::app::detail {

// `value` is never JSON null here for a required argument the caller has already
// refused; for other types null is a mismatch like any other. A text, list, map or
// JSON value beyond the limits of `extent` is refused before anything is converted.
Result<ArgValue> convert_argument(const nlohmann::json& value, ArgType type, RecordKind record,
                                  Extent extent = Extent::None);

// "integer `5`", "string \"abc\"", "null" ...: how a found value is named in a reason.
std::string describe_json(const nlohmann::json& value);

}  // namespace tunevane::app::detail
