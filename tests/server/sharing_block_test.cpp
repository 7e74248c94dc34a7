#include "server/sharing_block.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/safe_array.h"
#include "protocol/value_codec.h"
#include "protocol/variant.h"
#include "transport/socket_transport.h"

namespace tarnwick {
namespace {

class NoSender : public ISendDataBlock {
 public:
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>&, bool) override { return nullptr; }
};

RefPtr<ByteBuffer> Pattern(size_t size) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(size);
  for (size_t i = 0; i < size; ++i) buffer->Data()[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return buffer;
}

// A byte array over `bytes`, as the served object returns the payload.
Variant ArrayOver(const RefPtr<ByteBuffer>& bytes) {
  const ArrayBound bound{0, static_cast<int32_t>(bytes->Size()) - 1};
  return Variant::FromArray(SafeArray::CreateOver(VT_UI1, {&bound, 1}, ByteRange(bytes)));
}

// What goes on the wire when `block` is sent.
std::string Sent(const RefPtr<IDataBlock>& block) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string received;
  std::thread reader([&received, fd = pair[1]] {
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  });
  {
    RefPtr<TSocketTransport> transport = TSocketTransport::FromConnectedSocket(pair[0]);
    // Non-blocking with a small buffer: sends come back partial and resume
    // inside a piece.
    int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    transport->SetWriteTimeout(10000);
    SharingBlock::Send(block, *transport);
  }  // closing ends the reader
  reader.join();
  close(pair[1]);
  return received;
}

TEST(SharingBlockTest, RunOfASharedBufferIsSentFromWhereItLies) {
  NoSender sender;
  TDataBlockInterpreter interpreter(&sender, NoClasses(), "");
  ValueCodec codec(interpreter);
  RefPtr<ByteBuffer> shared = Pattern(256 << 10);
  RefPtr<ByteBuffer> small_shared = Pattern(SharingBlock::kShareFrom - 1);
  const SharingBlock::Finder finder = [&](const uint8_t* bytes, size_t count) {
    for (const RefPtr<ByteBuffer>& b : {shared, small_shared}) {
      if (bytes >= b->Data() && bytes + count <= b->Data() + b->Size())
        return ByteRange(b, static_cast<size_t>(bytes - b->Data()), count);
    }
    return ByteRange();
  };
  RefPtr<ByteBuffer> elsewhere = Pattern(256 << 10);

  struct Case {
    const char* name;
    std::function<void(IDataBlock&)> write;  // after Reset, into both blocks
    bool wrap_after_reset;
    bool kept_aside;  // the run stays in the shared buffer
  };
  const Case cases[] = {
      {"reply ending in the shared array",
       [&](IDataBlock& b) {
         codec.WriteValue(Variant::FromInt32(0), b);
         codec.WriteValue(ArrayOver(shared), b);
       },
       true, true},
      {"run too short to be worth a reference", [&](IDataBlock& b) { codec.WriteValue(ArrayOver(small_shared), b); },
       true, false},
      {"bytes in no shared buffer", [&](IDataBlock& b) { codec.WriteValue(ArrayOver(elsewhere), b); }, true, false},
      {"a value written after the run",
       [&](IDataBlock& b) {
         codec.WriteValue(ArrayOver(shared), b);
         codec.WriteValue(Variant::FromInt32(42), b);
       },
       true, false},
      {"the body taken whole after the run",
       [&](IDataBlock& b) {
         codec.WriteValue(ArrayOver(shared), b);
         b.RawMemory();
       },
       true, false},
      {"writes before any Reset, where the end is not known",
       [&](IDataBlock& b) { codec.WriteValue(ArrayOver(shared), b); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<IDataBlock> plain = NewDataBlock();
    c.write(*plain);
    plain->WriteSignature(0xDB02);

    auto sharing = MakeRef<SharingBlock>(NewDataBlock(), finder);
    if (c.wrap_after_reset) sharing->Reset();
    c.write(*sharing);
    sharing->WriteSignature(0xDB02);

    EXPECT_EQ(sharing->TailSize() > 0, c.kept_aside);
    if (c.kept_aside) {
      EXPECT_LT(sharing->Fields()->BodySize(), 64) << "the run was copied";
    }
    EXPECT_EQ(sharing->BodySize(), plain->BodySize());
    const std::string expected(reinterpret_cast<const char*>(plain->RawMemory()),
                               static_cast<size_t>(plain->BodySize() + BlockHeaderSize));
    EXPECT_TRUE(Sent(sharing) == expected) << "the bytes sent differ from a plain block's";
  }
}

}  // namespace
}  // namespace tarnwick
