// The program's own feedback component behind HelpApi's fb_* operations, and its diagnostic entry
// point. Safe from any thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quarvel::app {

// Makes the feedback component the one that import_feedback() obtains.
void use_feedback_component();

// `quarvel --feedback-diag [--capture [--screen]]`.
int feedback_diag(const std::vector<std::string>& args, std::ostream& out);

}  // namespace quarvel::app
