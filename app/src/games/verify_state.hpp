// The stored outcome of a game's check, shared by verify jobs and the repair road of install jobs.
#pragma once

#include <string>
#include <vector>

#include "state.hpp"

namespace ulvo {

// Stores an outcome in Core.verify and sends it as "verify". The outcome shows the check it ends
// as complete (the byte and file counts of the entry it replaces, 0 without one) and keeps that
// entry's cancel flag.
void set_verify_state(Core& c, const std::string& id, std::string stage, std::vector<std::string> bad,
                      std::vector<std::string> missing, std::vector<std::string> extra, std::string message);

}  // namespace ulvo
