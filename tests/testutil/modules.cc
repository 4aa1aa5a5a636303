// Test programs are built away from the program's folder: the modules they load are taken from
// the build's _internal folder, where the program finds them too.
#include "platform/module.h"

namespace {

const bool modules_found = [] {
  quarvel::platform::test_hooks::set_module_folder(KELMORA_DATA_DIR);
  return true;
}();

}  // namespace
