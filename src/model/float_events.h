// Watches the floating-point exception flags of the calling thread over a stretch of
// arithmetic, leaving them as they were afterwards.
#ifndef VIRO_MODEL_FLOAT_EVENTS_H_
#define VIRO_MODEL_FLOAT_EVENTS_H_

#include <cfenv>

namespace viro::model {

class FloatEventWatch {
 public:
  FloatEventWatch() {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
  }
  ~FloatEventWatch() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  FloatEventWatch(const FloatEventWatch&) = delete;
  FloatEventWatch& operator=(const FloatEventWatch&) = delete;

  // No invalid operation, division by zero, overflow or underflow since construction.
  // Inexact results are not events.
  bool clean() const {
    return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) == 0;
  }

 private:
  std::fexcept_t saved_;
};

}  // namespace viro::model

#endif  // VIRO_MODEL_FLOAT_EVENTS_H_
