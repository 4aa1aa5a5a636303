// The program's window where the platform has no web view of its own: the page served on the
// loopback address and shown in a browser's application window (else the default browser). The
// program lives as long as the page does: the page says it is there every few seconds and says
// when it goes; one that goes silent is taken as lost.
#pragma once

#include <string>

#include "app/bridge.h"
#include "platform/served_page.h"

namespace quarvel::app {

class Api;

using platform::PagePresence;

// Why the page counts as gone, in the log's words; "" while it is there.
std::string gone_reason(PagePresence::State state);

// Plain start without a web view: serves the page, opens it in a browser, hands a later start's
// request over to it (the window to the front, or the page opened again), and returns when the
// page is gone.
int run_page_window(Bridge& bridge, Api& api);

}  // namespace quarvel::app
