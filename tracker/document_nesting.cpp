/*
 * Works out how deep an event's request document will nest by scanning the attribute texts,
 * without building a tree. nestingOf measures one text, and documentNesting adds the levels the
 * document wraps around it and takes the deeper branch.
 */
#include "tracker/document_nesting.h"

#include <algorithm>

namespace VORA::Tracker {

namespace {

// Root, "body_data", "eventData", "goal": the custom attributes are the value
// of a member of the goal.
constexpr int kLevelsAboveCustomAttributes = 4;

}  // namespace

// Counts brackets without checking that they pair up, so the text must already be valid JSON.
// {"a":[1,"]"]} gives 2, as the quoted bracket is skipped.
int nestingOf(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

int documentNesting(std::string_view customAttributes, std::string_view extraGoalAttributes) {
    int levels = kLevelsAboveCustomAttributes + nestingOf(customAttributes);
    // Extra attributes that are not an object add no members to the goal. With custom {"a":[1]}
    // the levels are 4 + 2 = 6; extra {"b":{"c":[[]]}} gives 3 + 4 = 7, which wins.
    if (!extraGoalAttributes.empty() && extraGoalAttributes.front() == '{') {
        // Its own braces are the goal's.
        levels = std::max(levels, kLevelsAboveCustomAttributes - 1 + nestingOf(extraGoalAttributes));
    }
    return levels;
}

std::string nestedTooDeepLine(const std::string& eventName) {
    return "[Analytics][Tessavine] event refused, its request would nest deeper than " +
           std::to_string(Core::JsonValue::kMaxDepth) + " levels: " + eventName;
}

}  // namespace VORA::Tracker
