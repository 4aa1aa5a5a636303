// Looking at the process table for the office processes of this test process, and the fake office
// suite of tests/testutil/fake_office. For the legacy reader and legacy pass tests.
#pragma once

#include <string>
#include <vector>

#include "platform/office.h"

namespace quarvel::testutil {

// Ids of the live or unreaped office processes this process started: those whose command line
// carries this process's connection names, and zombie children.
std::vector<int> our_office_processes();

// Whether a process with this id exists (zombies count as ended).
bool process_alive(int pid);

// The fake office suite: an office that only waits and a helper that answers by file name.
platform::OfficeProgram fake_office();

// Starts the fake office as the user's own office would run, apart from the reader; returns its id.
int start_users_office();
void end_users_office(int pid);

}  // namespace quarvel::testutil
