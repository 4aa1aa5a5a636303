// The FAQ component built into the program: the FAQ library set up with the program's name,
// version, folders and log, its page operations on the bridge and the window's dialogs.
#pragma once

#include "app/help_api.h"

namespace quarvel::app {

// The one built-in component; it lives for the whole process.
FaqComponent& builtin_faq();

}  // namespace quarvel::app
