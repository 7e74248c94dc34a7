/*
 * Checks that a block which leaves a large run of bytes in a shared buffer sends exactly what a
 * plain block would. Each case writes the same values into a plain block and into a SharingBlock,
 * looks at whether the run was kept aside, and then sends the sharing block through a BlockChannel
 * over a loopback connection. The bytes received are compared with the plain block's memory. A
 * finder function links the two sides by telling which shared buffer, if any, an address lies in.
 */
#include "server/sharing_block.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/safe_array.h"
#include "protocol/value_codec.h"
#include "protocol/variant.h"
#include "server/block_channel.h"

namespace tarnwick {
namespace {

// The interpreter needs a sender to be built, but this test only writes values, so a null reply is
// enough.
class NoSender : public ISendDataBlock {
 public:
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>&, bool) override { return nullptr; }
};

RefPtr<ByteBuffer> Pattern(size_t size) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(size);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 1. A piece sent twice or from the wrong offset therefore shows.
  for (size_t i = 0; i < size; ++i) buffer->Data()[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return buffer;
}

// A byte array over `bytes`, as the served object returns the payload.
Variant ArrayOver(const RefPtr<ByteBuffer>& bytes) {
  // The array lies over the buffer itself, without a copy, because the finder recognises a run by
  // its address.
  const ArrayBound bound{0, static_cast<int32_t>(bytes->Size()) - 1};
  return Variant::FromArray(SafeArray::CreateOver(VT_UI1, {&bound, 1}, ByteRange(bytes)));
}

// What goes on the wire when the server's channel sends `block`.
std::string Sent(const RefPtr<IDataBlock>& block) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket server(io);
  // The connect can finish before accept is called, since the listening socket already queues
  // connections; one thread is enough for both.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // A small buffer: sends come back partial and resume inside a piece.
  server.set_option(asio::socket_base::send_buffer_size(4096));
  std::string received;
  // The reader must run during the send. The data is larger than the socket buffers, so without
  // someone reading, the send would wait for ever.
  std::thread reader([&] {
    char buffer[65536];
    asio::error_code ec;
    for (size_t n; (n = client.read_some(asio::buffer(buffer), ec)) > 0 && !ec;) received.append(buffer, n);
  });
  // A failure is held until the reader has been joined, as leaving the function with a joinable
  // thread would end the program.
  std::exception_ptr failure;
  {
    BlockChannel channel(server, ChannelLimits{});
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await channel.Send(block); },
        [&](std::exception_ptr e) { failure = std::move(e); });
    io.run();
  }
  server.close();  // ends the reader
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return received;
}

TEST(SharingBlockTest, RunOfASharedBufferIsSentFromWhereItLies) {
  NoSender sender;
  TDataBlockInterpreter interpreter(&sender, NoClasses(), "");
  ValueCodec codec(interpreter);
  RefPtr<ByteBuffer> shared = Pattern(256 << 10);
  // One byte below the threshold: the finder knows this buffer, so only the length can keep the
  // run from being shared.
  RefPtr<ByteBuffer> small_shared = Pattern(SharingBlock::kShareFrom - 1);
  // The whole run must lie inside one buffer; otherwise the empty range says that there is nothing
  // to share.
  const SharingBlock::Finder finder = [&](const uint8_t* bytes, size_t count) {
    for (const RefPtr<ByteBuffer>& b : {shared, small_shared}) {
      if (bytes >= b->Data() && bytes + count <= b->Data() + b->Size())
        return ByteRange(b, static_cast<size_t>(bytes - b->Data()), count);
    }
    return ByteRange();
  };
  // The content equals that of the shared buffer but the address differs, which shows that bytes
  // are matched by place and not by value.
  RefPtr<ByteBuffer> elsewhere = Pattern(256 << 10);

  struct Case {
    const char* name;
    std::function<void(IDataBlock&)> write;  // after Reset, into both blocks
    bool wrap_after_reset;
    bool kept_aside;  // the run stays in the shared buffer
  };
  // A run stays aside only while it is the end of the block. Writing another value after it, or
  // asking for the body as one piece, brings it back into the body.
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
    // The size counts the run wherever it lies, so both blocks must agree even when the fields
    // alone are under 64 bytes.
    EXPECT_EQ(sharing->BodySize(), plain->BodySize());
    const std::string expected(reinterpret_cast<const char*>(plain->RawMemory()),
                               static_cast<size_t>(plain->BodySize() + BlockHeaderSize));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 256 KiB.
    // RawMemory is called on the plain block only, since on the sharing one it would pull the run
    // into the body before sending.
    EXPECT_TRUE(Sent(sharing) == expected) << "the bytes sent differ from a plain block's";
  }
}

}  // namespace
}  // namespace tarnwick
