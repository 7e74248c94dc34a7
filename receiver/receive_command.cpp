// The fetch, and the way of the payload's bytes from the socket to the file.
//
// The transport thread (transport/transport_thread.cpp) owns the socket. It
// reads each block's header; a reply body of 1 MiB or more goes into a
// buffer of its own whose bytes still arrive (base/arrival.h): the thread
// hands the block over at once, through the reply queue, and goes on filling
// the body through its ArrivalFiller, never more than Arrival::kWindow ahead
// of what the readers have asked for.
//
// On this thread, the connection's Transmit takes the reply and keeps a
// ByteReader on it (the reply in flight); the interpreter decodes the status,
// the size and the array header, each read waiting for its bytes, and shares
// the array's bytes out of the block without copying (ShareBody). Unpacking
// takes them over into a memory stream; the decompression stream reads them
// where they lie, through a ByteReader, while a walk thread looks ahead in
// the same bytes, and gives every megabyte it has inflated back to the
// system (ByteReader::GiveBackBefore). The output goes to the file in pieces
// of 16 KiB. Bytes that nobody reads any more (after the payload, or after a
// failure) are given back by the filler as they come.
//
// Before the file is committed, and whenever the connection closes, the
// reply in flight is read to its end (TStreamedConnection::Transmit states
// the rule): what the user sees is what the same bytes give read whole.
#include "receiver/receive_command.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "base/cancellation.h"
#include "protocol/exceptions.h"
#include "protocol/late_bound_call.h"
#include "protocol/variant.h"
#include "receiver/file_stream.h"
#include "receiver/parse_integer.h"
#include "receiver/unpack_payload.h"
#include "transport/quit_signal.h"
#include "transport/socket_connection.h"

namespace tarnwick {

namespace {

// Method call, 1 argument, 0 named, VT_I4 by reference, "ReadDBFile".
constexpr uint8_t kReadDBFileDescriptor[] = {
    0x01, 0x01, 0x00, ByRefArgFlag | VT_I4, 'R', 'e', 'a', 'd', 'D', 'B', 'F', 'i', 'l', 'e', 0x00};

// Frees the output file (which drops it unless it was committed), then the
// connection. The connection is closed explicitly first so that a failure
// to close reaches the caller: closing reads a reply still arriving to its
// end, and a failure of its transfer replaces the one being handled.
void Release(std::unique_ptr<TFileStream>& output, std::unique_ptr<TSocketConnection>& connection) {
  output.reset();
  if (std::unique_ptr<TSocketConnection> closing = std::move(connection)) closing->SetConnected(false);
}

}  // namespace

void WriteErrorLine(const std::string& message) {
  std::string line = "error: " + message + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int ReceiveCommand(int argc, char** argv) {
  // Never cleared: while this copy lives the remote object is not freed, so
  // closing the connection is the only end the server sees.
  Variant server_value;
  int32_t payload_size = 0;
  Variant payload;
  std::unique_ptr<TSocketConnection> connection;
  std::unique_ptr<TFileStream> output;
  // Ends every wait of the fetch: connect, socket, reply, arriving bytes,
  // the FIFO's reader, inflating.
  const RefPtr<Cancellation> quit = QuitCancellation();

  std::string message;
  try {
    try {
      if (argc < 4) throw Exception("not enough parameters\r\nusage: Tarnwick host port filename");
      const std::string host = argv[1];
      const std::string port = argv[2];
      const std::string file_name = argv[3];

      connection = std::make_unique<TSocketConnection>(quit);
      connection->SetHost(host);
      connection->SetPort(ParseInteger(port));
      connection->SetServerName("QuellbarAppServer.QuellbarServer");
      connection->SetConnected(true);
      server_value = connection->ServerObject();

      CallArgument arguments[] = {CallArgument::ByRef(&payload_size)};
      LateBoundCall(&payload, server_value, kReadDBFileDescriptor, arguments);

      // Only now, after the call has returned, is the output file made; a
      // regular target takes its name only once everything has succeeded.
      quit->ThrowIfCancelled();
      output = std::make_unique<TFileStream>(file_name, quit);
      UnpackPayload(payload, payload_size, *output, DefaultInflater(), quit);
      // The file takes its name only once the whole reply is in: a transfer
      // that fails after the payload fails the fetch too. On every failure,
      // closing the connection waits for the reply likewise (see Release).
      connection->AwaitReply();
      quit->ThrowIfCancelled();
      output->Commit();

      Release(output, connection);
      return 0;
    } catch (...) {
      // Release before reporting; a failure raised here replaces the one
      // being handled.
      Release(output, connection);
      throw;
    }
  } catch (const Exception& e) {
    message = e.Message();
  } catch (const std::bad_alloc&) {
    message = "Out of memory";
  } catch (const std::exception& e) {
    message = e.what();
  }
  WriteErrorLine(message);
  return 1;
}

}  // namespace tarnwick
