// What the library's jobs share beside their records (games/records.hpp): the one mapping of the
// content store's errors to what the user is told.
#pragma once

#include "base/error.hpp"
#include "ulvo/core/error.hpp"

namespace ulvo {

// UnsafePath, BadSignature, HashMismatch and Cancelled each have a sentence of their own, which
// never shows the path or hash the error carries; Io, Json, BadManifest and FetchFailed become
// "install", "Could not finish: {}" around the error's display text.
AppError app_error_from_store(const core::StoreError& e);

}  // namespace ulvo
