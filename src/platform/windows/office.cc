// The office layer is not part of the Windows build: Office automation cannot be had or tested
// here. The system has no office suite to read legacy files with, so they are listed as needing
// the component, as on a PC without Office.
#include "platform/office.h"

#include "common/failure.h"

namespace quarvel::platform {

OfficeProgram default_office_program() { return {}; }

bool office_available(const OfficeProgram&) { return false; }

std::string no_office_note() {
  return "古い Office 形式（doc・rtf・xls・ppt）のこのファイルは、この版では中身を読めません（ファイル名では当たります）。"
         "Microsoft Office での読み取りは今後の版で使えるようになります";
}

OfficeInstance::OfficeInstance(const OfficeProgram&, const std::string&, const std::filesystem::path&, ProcessNote,
                               ProcessNote) {
  throw Failure("OfficeError", "Office の自動操作は使えません");
}

OfficeInstance::~OfficeInstance() = default;

std::string OfficeInstance::read(const std::string&, std::size_t) {
  throw Failure("OfficeError", "Office の自動操作は使えません");
}

void end_office_process(const OfficeProcess&) {}

}  // namespace quarvel::platform
