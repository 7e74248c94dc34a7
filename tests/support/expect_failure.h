#ifndef TARNWICK_TESTS_SUPPORT_EXPECT_FAILURE_H_
#define TARNWICK_TESTS_SUPPORT_EXPECT_FAILURE_H_

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace tarnwick::testing {

// A class name as the source spells it, for failure reports.
inline std::string ClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// Runs `action` and checks that it raises exactly class `type` (neither a
// subclass nor a base: callers tell the classes apart) with exactly
// `message`. Our failures' what() is their message, so standard exceptions
// are checked the same way.
template <class F>
void ExpectFailure(F&& action, const std::type_info& type, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no failure; expected " << ClassName(type) << " \"" << message << "\"";
  } catch (const std::exception& e) {
    EXPECT_EQ(ClassName(typeid(e)), ClassName(type)) << "with \"" << e.what() << "\"";
    EXPECT_EQ(std::string(e.what()), message);
  }
}

template <class E, class F>
void ExpectFailure(F&& action, const std::string& message) {
  ExpectFailure(std::forward<F>(action), typeid(E), message);
}

// What `action` raised, for the few messages that carry the system's words
// and so cannot be compared whole; type is empty when nothing was raised.
struct Failure {
  std::string type;
  std::string message;
};

template <class F>
Failure FailureOf(F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return {ClassName(typeid(e)), e.what()};
  }
  return {};
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_EXPECT_FAILURE_H_
