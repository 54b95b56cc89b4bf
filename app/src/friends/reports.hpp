// Reports of other players, and the list of reports for accounts that may read them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvo {

// The longest note a report carries, in Unicode characters.
inline constexpr std::size_t kReportNoteMax = 500;

// One of the six reasons the service knows, exactly as written.
bool is_report_reason(std::string_view reason);

// The note as sent: white space cut from both ends, then the first 500 characters.
std::string report_note(std::string_view note);

}  // namespace ulvo
