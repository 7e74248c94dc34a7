#ifndef TARNWICK_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TARNWICK_TESTS_FUZZ_FUZZ_SUPPORT_H_

// What every fuzz target shares: checks that stop the run with a readable
// reason, and the rule that only failures of our own exception tree may
// leave the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/data_block.h"
#include "protocol/exceptions.h"
#include "protocol/send_data_block.h"

namespace tarnwick::fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void Fail(const char* what, const char* file, int line, const std::string& detail = {}) {
  std::fprintf(stderr, "FUZZ CHECK FAILED at %s:%d: %s%s%s\n", file, line, what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

#define FUZZ_CHECK(cond)                                            \
  do {                                                              \
    if (!(cond)) ::tarnwick::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, detail)                                          \
  do {                                                                        \
    if (!(cond)) ::tarnwick::fuzz::Fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// How a guarded call ended.
struct Outcome {
  bool threw = false;
  std::string message;                   // the failure's message when it threw
  const std::type_info* type = nullptr;  // its dynamic class when it threw

  bool Failed(const std::type_info& expected, const std::string& text) const {
    return threw && *type == expected && message == text;
  }
};

// Runs `f`. A failure derived from Exception is an answer and is reported;
// anything else escaping is a fault and stops the run.
template <class F>
Outcome Guard(F&& f) {
  Outcome outcome;
  try {
    f();
  } catch (const Exception& e) {
    outcome.threw = true;
    outcome.message = e.Message();
    outcome.type = &typeid(e);
  } catch (const std::exception& e) {
    Fail("a failure outside the Exception tree escaped", __FILE__, __LINE__,
         std::string(typeid(e).name()) + ": " + e.what());
  } catch (...) {
    Fail("a non-standard exception escaped", __FILE__, __LINE__);
  }
  return outcome;
}

inline int32_t LoadInt32(const uint8_t* bytes) {
  int32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// The bytes of a block as they would go on the wire (header included).
inline Bytes WireBytes(IDataBlock& block) {
  const uint8_t* raw = block.RawMemory();
  return Bytes(raw, raw + BlockHeaderSize + block.BodySize());
}

inline Bytes BodyBytes(IDataBlock& block) {
  Bytes all = WireBytes(block);
  return Bytes(all.begin() + BlockHeaderSize, all.end());
}

inline RefPtr<IDataBlock> BlockWithBody(int32_t signature, const uint8_t* body, size_t size) {
  RefPtr<IDataBlock> block = NewDataBlock();
  if (size > 0) block->WriteData(body, static_cast<int32_t>(size));
  block->WriteSignature(signature);
  return block;
}

// A sender for interpreters whose own sending is not under test: proxies
// they make still announce their release through it.
class DiscardingSender : public ISendDataBlock {
 public:
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>&, bool) override { return nullptr; }
};

}  // namespace tarnwick::fuzz

#endif  // TARNWICK_TESTS_FUZZ_FUZZ_SUPPORT_H_
