// The live page's files, built into the receiver so it needs nothing at run
// time and the page loads nothing from anywhere else.
#pragma once

namespace tessavine_receiver {

// Holds "{{run}}" where the page is told which run of the receiver serves it.
extern const char kLivePageHtml[];
extern const char kLivePageCss[];
extern const char kLivePageScript[];

}  // namespace tessavine_receiver
