// Decodes a reply body value by value, the way the calling side reads the
// peer's answers, until the body is used up or decoding fails.
//
// Every value that decodes must also survive the trip back: encoding it and
// decoding that encoding gives a value whose encoding is the same bytes. Each
// leg uses a fresh interpreter, so object references number the same way.

#include <clocale>
#include <cstddef>
#include <cstdint>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/value_codec.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

DiscardingSender sender;

Bytes Encode(const Variant& value, Outcome* outcome) {
  TDataBlockInterpreter objects(&sender, NoClasses(), "");
  ValueCodec writer(objects);
  RefPtr<IDataBlock> block = NewDataBlock();
  *outcome = Guard([&] { writer.WriteValue(value, *block); });
  return outcome->threw ? Bytes() : BodyBytes(*block);
}

void CheckRoundTrip(const Variant& value) {
  Outcome first;
  Bytes encoded = Encode(value, &first);
  // Some decoded values have no encoding (a bare VT_VARIANT); that is a
  // refusal, not a fault.
  if (first.threw) return;

  TDataBlockInterpreter objects(&sender, NoClasses(), "");
  ValueCodec reader(objects);
  RefPtr<IDataBlock> block = BlockWithBody(ReplySignature, encoded.data(), encoded.size());
  Variant again;
  Outcome decoded = Guard([&] { again = reader.ReadValue(*block); });
  FUZZ_CHECK_MSG(!decoded.threw, "our own encoding does not decode: " + decoded.message);
  FUZZ_CHECK(block->ReadRemaining() == 0);

  Outcome second;
  Bytes reencoded = Encode(again, &second);
  FUZZ_CHECK_MSG(!second.threw, "a value decoded from our encoding cannot be encoded: " + second.message);
  FUZZ_CHECK(reencoded == encoded);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  TDataBlockInterpreter objects(&sender, NoClasses(), "");
  ValueCodec codec(objects);
  RefPtr<IDataBlock> block = BlockWithBody(ReplySignature | ActionInvoke, data, size);
  for (;;) {
    int32_t before = block->ReadRemaining();
    if (before == 0) break;
    Variant value;
    ReadFlags flags;
    Outcome outcome = Guard([&] { value = codec.ReadValue(*block, &flags); });
    if (outcome.threw) break;
    // Every value starts with a 4-byte type field.
    FUZZ_CHECK(block->ReadRemaining() <= before - 4);
    FUZZ_CHECK(!flags.WasVariantRef || flags.WasByRef);
    // A decoded value never refers to storage elsewhere.
    FUZZ_CHECK(!value.IsByRef());
    CheckRoundTrip(value);
  }
  return 0;
}
