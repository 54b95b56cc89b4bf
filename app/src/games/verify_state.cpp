/*
 * Builds the finished record of a check, swaps it into the job map under the map's lock, and sends
 * it once the lock is released.
 */
#include "games/verify_state.hpp"

#include "events.hpp"

namespace ulvo {

void set_verify_state(Core& c, const std::string& id, std::string stage, std::vector<std::string> bad,
                      std::vector<std::string> missing, std::vector<std::string> extra, std::string message) {
  VerifyJob job;
  job.state.id = id;
  job.state.stage = std::move(stage);
  job.state.bad = std::move(bad);
  job.state.missing = std::move(missing);
  job.state.extra = std::move(extra);
  job.state.message = std::move(message);
  c.verify.with([&](auto& jobs) {
    // Reads the old entry before insert_or_assign overwrites it: one last counted at 12 of 40
    // files is stored as 40 of 40.
    if (auto it = jobs.find(id); it != jobs.end()) {
      const VerifyState& old = it->second.state;
      job.state.done_bytes = job.state.total_bytes = old.total_bytes;
      job.state.files_done = job.state.files_total = old.files_total;
      job.cancel = it->second.cancel;
    }
    jobs.insert_or_assign(id, job);
  });
  emit_verify(c, job.state);
}

}  // namespace ulvo
