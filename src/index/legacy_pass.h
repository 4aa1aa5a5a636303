// The legacy pass of the index run: the legacy Office files left pending by the scan are read one
// by one by our own readers (legacy_office.h), and those they refuse through the office layer,
// each saved with its final status and committed on its own. Runs on the index worker thread with
// the run's connection.
#pragma once

#include <vector>

#include "index/database.h"
#include "index/indexer.h"
#include "index/scan.h"
#include "platform/office.h"
#include "settings/settings.h"

namespace quarvel::index {

// Reads and saves every item. Without an office suite every item our readers refuse is saved as
// `error` with a note that says what is missing (a protected file with its own reason). Stops between files when the run is asked to stop; the items not yet
// read stay `pending`. `program` names the office suite (tests put a fake in its place).
void index_legacy(Indexer& ix, Con& con, const settings::Settings& cfg,
                  const std::vector<LegacyItem>& items,
                  const platform::OfficeProgram& program = platform::default_office_program());

}  // namespace quarvel::index
