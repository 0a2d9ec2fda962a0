// The live page's files, built into the receiver so it needs nothing at run
// time and the page loads nothing from anywhere else.
#pragma once

namespace tessavine_receiver {

extern const char kLivePageHtml[];
extern const char kLivePageCss[];
extern const char kLivePageScript[];

}  // namespace tessavine_receiver
