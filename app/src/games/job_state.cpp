/*
 * Each store error leaves here as a code plus a sentence for the user, and the start of a job and
 * its failed ending share this mapping.
 */
#include "games/job_state.hpp"

namespace ulvo {

AppError app_error_from_store(const core::StoreError& e) {
  using K = core::StoreErrorKind;
  switch (e.kind) {
    case K::UnsafePath:
      return app_error("unsafe_path", "The game contains a file path ULVO will not write to. Nothing was installed.");
    case K::BadSignature:
      return app_error("bad_signature", "The files could not be verified, so ULVO will not install them.");
    case K::HashMismatch:
      return app_error("hash_mismatch",
                       "A downloaded piece did not match its checksum, so the files may be damaged or tampered "
                       "with. Nothing was installed.");
    case K::Cancelled: return app_error("cancelled", "Cancelled.");
    // These kinds leave the switch for the general answer below, the only one that carries the
    // error's own text.
    case K::Io:
    case K::Json:
    case K::BadManifest:
    case K::FetchFailed: break;
  }
  return app_error("install", "Could not finish: " + e.display());
}

}  // namespace ulvo
