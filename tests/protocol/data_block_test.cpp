/*
 * Exercises a reply block whose body is still arriving on another thread. NewArrivingDataBlock
 * hands back both ends: the block for the reader and an ArrivalFiller for the writer, which copies
 * bytes into Space(), reports them with Arrived() and ends with Finish() or Fail(). Reads wait
 * until their bytes have been reported, and a failure handed to the filler comes out of the
 * reader's call.
 */
#include "protocol/data_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/safe_array.h"

namespace tarnwick {
namespace {

// Fills an arriving block's body with `body`, one piece of `piece` bytes at a
// time, on a thread of its own.
std::thread FillSlowly(ArrivalFiller filler, std::string body, size_t piece) {
  // Filler and text are moved into the lambda, so the thread does not depend on the caller's
  // copies.
  return std::thread([filler = std::move(filler), body = std::move(body), piece]() mutable {
    size_t in = 0;
    while (in < body.size()) {
      const size_t end = std::min(body.size(), in + piece);
      std::memcpy(filler.Space(), body.data() + in, end - in);
      filler.Arrived(end - in);
      in = end;
    }
    filler.Finish();
  });
}

TEST(ArrivingDataBlockTest, ReadsWaitForTheBodyAndSeeItWhole) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>(i * 13);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
    ArrivalFiller bytes;
    RefPtr<IDataBlock> block =
        NewArrivingDataBlock(ReplySignature | 2, static_cast<int32_t>(body.size()), nullptr, &bytes);
    ASSERT_TRUE(block);
    // The header is there before any of the body.
    EXPECT_EQ(ReplySignature | 2, block->ReadSignature());
    EXPECT_EQ(static_cast<int32_t>(body.size()), block->BodySize());
    EXPECT_EQ(static_cast<int32_t>(body.size()), block->ReadRemaining());
    std::thread filler = FillSlowly(std::move(bytes), body, piece);
    std::string head(10, '\0');
    ASSERT_EQ(10, block->ReadData(head.data(), 10));
    // Bytes shared out of the block are waited for by whoever reads them.
    ByteRange shared = block->ShareBody(50000);
    ASSERT_TRUE(shared.HasBuffer());
    const ArrayBound bounds[] = {{0, 49999}};
    std::unique_ptr<SafeArray> array = SafeArray::CreateOver(VT_UI1, bounds, shared);
    // 10 bytes were read and 50000 shared, so the next read starts at 50010 and 49990 are left;
    // element 49999 of the array is body byte 50009.
    std::string rest(body.size() - 50010, '\0');
    ASSERT_EQ(static_cast<int32_t>(rest.size()), block->ReadData(rest.data(), static_cast<int32_t>(rest.size())));
    const int32_t last[] = {49999};
    EXPECT_EQ(static_cast<uint8_t>(body[50009]), *static_cast<const uint8_t*>(array->GetElement(last).Payload()));
    EXPECT_EQ(0, std::memcmp(array->Data(), body.data() + 10, 50000));
    filler.join();
    EXPECT_EQ(body.substr(0, 10), head);
    EXPECT_EQ(body.substr(50010), rest);
  }
}

TEST(ArrivingDataBlockTest, ABodyThatStopsComingRaisesTheTransferFailure) {
  ArrivalFiller bytes;
  RefPtr<IDataBlock> block = NewArrivingDataBlock(ReplySignature, 100, nullptr, &bytes);
  // The 40 reported bytes are readable although 60 are still due.
  bytes.Arrived(40);
  char first[40];
  EXPECT_EQ(40, block->ReadData(first, 40));
  std::thread failing([&] { bytes.Fail(std::make_exception_ptr(std::runtime_error("Error reading from socket"))); });
  // The next 41 bytes start at the first missing one, so this read ends in the failure whichever
  // thread gets there first.
  char more[41];
  try {
    block->ReadData(more, 41);
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Error reading from socket", e.what());
  }
  failing.join();
}

}  // namespace
}  // namespace tarnwick
