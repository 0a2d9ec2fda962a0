// How deep the request document of an ordinary event nests, told from its
// attributes before the event is queued. The receiving end reads no document
// nested deeper than the library's own parser takes (JsonValue::kMaxDepth):
// the document wraps the attributes in levels of its own, so attributes that
// a command may carry can still make a document too deep to be read, and an
// event sent so would be refused and lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace VORA::Tracker {

// Levels of objects and arrays in a JSON text, 0 for a scalar. Brackets in
// strings do not count.
int nestingOf(std::string_view text);

// The levels of the document made from attributes as queued (compact texts,
// "null" for none): the custom attributes sit inside the goal, four levels
// down; the members of an object of extra goal attributes join the goal.
int documentNesting(std::string_view customAttributes, std::string_view extraGoalAttributes);

// Each level takes two brackets: a shorter command cannot carry attributes
// whose document nests deeper than JsonValue::kMaxDepth, and need not be
// looked at.
constexpr bool canNestTooDeep(std::size_t commandSize) {
    return commandSize >= 2 * static_cast<std::size_t>(Core::JsonValue::kMaxDepth - 4 + 1);
}

// "[Analytics][Tessavine] event refused, its request would nest deeper than
// 256 levels: NAME"
std::string nestedTooDeepLine(const std::string& eventName);

}  // namespace VORA::Tracker
