// How deep a JSON text nests, found without building it: the receiver
// refuses documents and expectation lines nested deeper than the plug-in's
// own parser takes, so nothing it does with a value (copy, compare, print)
// can recurse without bound.
#pragma once

#include <string>

namespace tessavine_receiver {

constexpr int kMaxNesting = 256;

// True when an object or array of `text` lies more than `limit` levels deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nestedDeeperThan(const std::string& text, int limit = kMaxNesting);

}  // namespace tessavine_receiver
