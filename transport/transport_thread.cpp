#include "transport/transport_thread.h"
#include "transport/transport_thread_testing.h"

#include <poll.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <string>

#include "base/mutex.h"
#include "base/retry.h"
#include "protocol/exceptions.h"
#include "transport/transport_thread_testing.h"

namespace tarnwick {

struct TTransportThread::State : RefCounted {
  State(RefPtr<HandOffQueue> reply, uint64_t id, RefPtr<Cancellation> outer)
      : reply_queue(std::move(reply)),
        transport_queue(HandOffQueue::MakeTransportQueue()),
        source(id),
        cancel(MakeRef<Cancellation>(std::move(outer))) {
    assert(reply_queue);
  }

  const RefPtr<HandOffQueue> reply_queue;
  // Made before the thread starts, so nothing posted after ReadySignal is lost.
  const RefPtr<HandOffQueue> transport_queue;
  const uint64_t source;
  std::binary_semaphore ready_signal{0};
  // Stop, or the owner's own cancel: ends every wait of the thread and of
  // its transport (name lookup, connect, socket, room for arriving bytes,
  // the loop's poll).
  const RefPtr<Cancellation> cancel;

  Mutex end_mutex;
  CondVar end_changed;
  std::atomic<bool> holds_transport{true};
  // Set under end_mutex, so a waiter on end_changed cannot miss it; read
  // without it.
  std::atomic<bool> ended{false};
};

namespace {

std::atomic<uint64_t> next_source{1};

RefPtr<ITransport> WithCancellation(RefPtr<ITransport> transport, const RefPtr<Cancellation>& cancel) {
  assert(transport);
  transport->SetCancellation(cancel);
  return transport;
}

void Post(TTransportThread::State& s, HandOffEntry entry) {
  entry.source = s.source;
  s.reply_queue->Post(std::move(entry));
}

// The failure hand-off. A connection error closes the transport, which ends
// the loop; the exception object itself travels to the owner. It is called
// once the exception has left its catch block and `failure` is the thread's
// last reference, so that from the post on only the owner holds the object
// and releases it.
void HandOffFailure(TTransportThread::State& s, ITransport& transport, std::exception_ptr failure) {
  bool closes = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ESocketConnectionError&) {
    closes = true;
  } catch (...) {
  }
  if (closes) {
    try {
      transport.SetOpen(false);
    } catch (...) {
      // The failure that made us close is the one worth reporting.
    }
  }
  try {
    Post(s, HandOffEntry::Failure(std::move(failure)));
  } catch (...) {
    // Out of memory: nothing left to tell the owner with.
  }
}

// Runs `step`, handing off whatever it raises.
template <class Step>
void Guarded(TTransportThread::State& s, ITransport& transport, Step&& step) {
  std::exception_ptr failure;
  try {
    step();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) HandOffFailure(s, transport, std::move(failure));
}

// Runs `io` unless the thread is to stop; false then.
template <class F>
bool Transfer(TTransportThread::State& s, F&& io) {
  if (s.cancel->Cancelled()) return false;
  io();
  return true;
}

// Hands a block read to the owner, then reads the rest of its body if it
// was handed out still arriving, so the owner takes it apart meanwhile.
void HandOverBlock(TTransportThread::State& s, ITransport& transport, RefPtr<IDataBlock> block) {
  Post(s, HandOffEntry::WithBlock(HandOffKind::kBlockArrived, std::move(block)));
  // Run even when the thread is to stop: its waits end at once then, and
  // the block's readers hear why.
  transport.CompleteBlock();
}

// One cycle of the loop: the socket's readiness first, else the queued
// entries. When both are ready after a cycle that served the socket, the
// entries go first, so a peer that keeps the socket busy cannot hold our
// requests back.
void Cycle(TTransportThread::State& s, ITransport& transport, int ready_fd, bool& served_socket_last) {
  pollfd fds[3] = {{ready_fd, POLLIN, 0}, {s.transport_queue->SignalFd(), POLLIN, 0}, {s.cancel->Fd(), POLLIN, 0}};
  if (RetryOnInterrupt([&] { return poll(fds, 3, -1); }) < 0) throw ESocketConnectionError(SystemErrorText(errno));
  if (s.cancel->Cancelled()) return;
  bool socket_ready = fds[0].revents & (POLLIN | POLLHUP | POLLERR);
  bool queue_ready = fds[1].revents & POLLIN;
  if (socket_ready && !(queue_ready && served_socket_last)) {
    served_socket_last = true;
    RefPtr<IDataBlock> block;
    if (!Transfer(s, [&] { block = transport.ReadBlock(false, 0); })) return;
    if (block) HandOverBlock(s, transport, std::move(block));
    return;
  }
  served_socket_last = false;
  if (!queue_ready) return;
  while (std::optional<HandOffEntry> entry = s.transport_queue->TryTake()) {
    if (entry->kind != HandOffKind::kSendRequest) continue;  // the owner posts nothing else here
    RefPtr<IDataBlock> reply;
    bool done = Transfer(s, [&] {
      int32_t context = transport.WriteBlock(entry->block);
      if (entry->wait) reply = transport.ReadBlock(true, context);
    });
    if (!done) return;
    if (!entry->wait) {
      Post(s, HandOffEntry::Signal(HandOffKind::kSendDone));
    } else if (reply) {
      HandOverBlock(s, transport, std::move(reply));
    } else {
      // A waiting caller must hear something, or it would wait for ever.
      throw Exception("Expected return value not received");
    }
  }
}

// Connects, serves and closes the transport; every failure is handed off.
void Serve(TTransportThread::State& s, ITransport& transport) {
  Guarded(s, transport, [&] {
    transport.SetOpen(true);
    int ready_fd = transport.ReadinessEvent();
    bool served_socket_last = false;
    while (!s.cancel->Cancelled() && transport.IsOpen())
      Guarded(s, transport, [&] { Cycle(s, transport, ready_fd, served_socket_last); });
  });
  Guarded(s, transport, [&] { transport.SetOpen(false); });
}

void Run(RefPtr<TTransportThread::State> s, RefPtr<ITransport> transport) {
  s->ready_signal.release();
  Serve(*s, *transport);
  transport.reset();
  s->holds_transport.store(false);
  {
    MutexLock lock(s->end_mutex);
    s->ended.store(true);
  }
  s->end_changed.NotifyAll();
  // A Transmit waiting for an entry that will never come can now give up.
  s->reply_queue->Notify();
}

}  // namespace

TTransportThread::TTransportThread(RefPtr<HandOffQueue> reply_queue, RefPtr<ITransport> transport,
                                   RefPtr<Cancellation> cancel)
    : state_(MakeRef<State>(std::move(reply_queue), next_source.fetch_add(1), std::move(cancel))),
      thread_(Run, state_, WithCancellation(std::move(transport), state_->cancel)) {}

TTransportThread::~TTransportThread() { Stop(); }

void TTransportThread::WaitUntilReady() { state_->ready_signal.acquire(); }

uint64_t TTransportThread::Source() const { return state_->source; }

void TTransportThread::PostRequest(const RefPtr<IDataBlock>& block, bool wait) {
  state_->transport_queue->Post(HandOffEntry::WithBlock(HandOffKind::kSendRequest, block, wait));
}

bool HoldsTransport(const TTransportThread& thread) { return thread.state_->holds_transport.load(); }

bool TTransportThread::Ended() const { return state_->ended.load(); }

bool WaitForEnd(TTransportThread& thread, std::chrono::milliseconds timeout) {
  auto& state = *thread.state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state.end_mutex);
  while (!state.ended.load())
    if (!state.end_changed.WaitUntil(state.end_mutex, deadline)) return state.ended.load();
  return true;
}

void TTransportThread::Stop() {
  if (!thread_.joinable()) return;
  state_->cancel->Cancel(std::make_exception_ptr(ESocketConnectionError("Transport stopped")));
  thread_.join();
}

}  // namespace tarnwick
