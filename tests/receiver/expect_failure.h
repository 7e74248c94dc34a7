#ifndef TARNWICK_TESTS_RECEIVER_EXPECT_FAILURE_H_
#define TARNWICK_TESTS_RECEIVER_EXPECT_FAILURE_H_

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "protocol/exceptions.h"

namespace tarnwick::testing {

// Runs `action` and checks that it raises exactly class E (or a subclass)
// with `message`.
template <class E, class F>
void ExpectFailure(F&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no failure; expected \"" << message << "\"";
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  } catch (const Exception& e) {
    ADD_FAILURE() << "wrong class " << typeid(e).name() << " with \"" << e.Message() << "\"";
  }
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_EXPECT_FAILURE_H_
