#include "wendrel/promise/promise.h"

namespace wendrel::promise {

const Error& kTimeout = *new Error("timeout");
const Error& kErrAwaitCycle = *new Error("promise: the awaited work is waiting on its awaiter");

namespace detail {

Error PanicError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& err) {
    return err;  // the fault carries an error of its own
  } catch (...) {
    return zarvo::base::Errorf("panic: {}", concurrency::DescribePanic(std::current_exception()));
  }
}

}  // namespace detail
}  // namespace wendrel::promise
