/*
 * Runs one phase's work on several threads and turns whatever goes wrong in it into a StoreError.
 * run_workers catches an exception on the very thread it arose on and hands it to fail; a
 * FirstError behind that callback keeps the first one for take() once the threads are joined.
 */
#include <new>
#include <thread>
#include <vector>

#include "install_internal.hpp"

namespace ulvo::core::detail {

bool FirstError::record(StoreError e) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(e);
  abort_.store(true);
  return false;
}

StoreStatus FirstError::take() {
  std::lock_guard lock(mutex_);
  if (!error_) return {};
  return store_fail(std::move(*error_));
}

StoreError current_exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return StoreError::io(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::system_error& e) {
    return StoreError::io(e.code());
  } catch (const std::exception& e) {
    return StoreError::io(std::string(e.what()));
  } catch (...) {
    return StoreError::io(std::string("unexpected failure"));
  }
}

void run_workers(std::size_t threads, bool caller_works, const std::function<void()>& work,
                 const std::function<void(StoreError)>& fail) {
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      fail(current_exception_error());
    }
  };
  std::vector<std::thread> workers;
  const std::size_t own = caller_works && threads > 0 ? threads - 1 : threads;
  try {
    workers.reserve(own);
    for (std::size_t t = 0; t < own; ++t) workers.emplace_back(guarded);
  } catch (...) {
    // Threads started before the failure still run and are joined below: destroying a std::thread
    // that is still joinable ends the process.
    fail(current_exception_error());
  }
  if (caller_works && threads > 0) guarded();
  for (std::thread& w : workers) w.join();
}

}  // namespace ulvo::core::detail
