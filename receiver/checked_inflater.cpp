#include "receiver/checked_inflater.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "receiver/inflater_self_test.h"

namespace tarnwick {

std::unique_ptr<CheckedInflater> CheckedInflater::Start(InflaterKind kind, const ByteRange& bytes) {
  if (!BackEndPassesSelfTest(kind)) return nullptr;
  std::unique_ptr<Inflater> fast = MakeRawInflater(kind);
  if (!fast) return nullptr;
  try {
    std::unique_ptr<CheckedInflater> inflater(
        new CheckedInflater(std::move(fast), bytes.Buffer()->Data() + bytes.Offset(), bytes.Size()));
    inflater->walk_ = std::make_unique<ZlibScanThread>(bytes);
    return inflater;
  } catch (const std::exception&) {
    return nullptr;  // no thread or no memory: zlib alone
  }
}

CheckedInflater::CheckedInflater(std::unique_ptr<Inflater> fast, const uint8_t* data, size_t size)
    : fast_(std::move(fast)),
      data_(data),
      size_(size),
      boundaries_(1),  // the stream's start
      ring_(ByteBuffer::Create(kRing)) {
  if (!ring_) throw std::bad_alloc();
}

bool CheckedInflater::Read(uint8_t* buffer, uint64_t position, uint32_t count) {
  const uint64_t end = position + count;
  copied_ = position;
  for (;;) {
    if (copied_ < end && produced_ > copied_) {
      const uint64_t until = std::min(produced_, end);
      CopyRing(buffer + (copied_ - position), copied_, until);
      copied_ = until;
    }
    if (copied_ == end && confirmed_out_ > end) {
      Advance(end, end + 1);
      return true;
    }
    if (copied_ < end && produced_ < confirmed_out_) {
      if (!Produce(end)) return false;
      continue;
    }
    // Whatever follows the final block, the end included, is zlib's.
    if (final_seen_) return false;
    if (!Collect(false) && !Collect(true)) return false;
  }
}

bool CheckedInflater::Collect(bool wait) {
  found_.clear();
  if (!walk_->TakeBoundaries(found_, wait)) return false;
  for (const ZlibScanThread::Boundary& b : found_) {
    boundaries_.push_back({b});
    if (b.out == produced_ && summed_ + 1 == boundaries_.size()) {
      boundaries_.back().adler = adler_;
      ++summed_;
    }
    confirmed_out_ = b.out;
    // With the last byte come a few bits of the next block, too few for any
    // output.
    confirmed_in_ = std::min(size_, static_cast<size_t>((b.bit + 7) / 8));
    final_seen_ = b.last;
  }
  return true;
}

bool CheckedInflater::Produce(uint64_t end) {
  if (produced_ - keep_from_ == kRing) MakeRoom(end);
  const size_t at = static_cast<size_t>(produced_ % kRing);
  const size_t span = static_cast<size_t>(std::min<uint64_t>({keep_from_ + kRing - produced_, kRing - at, kSpan}));
  InflateBuffers io;
  io.next_in = data_ + in_;
  io.avail_in = static_cast<uint32_t>(confirmed_in_ - in_);
  io.next_out = ring_->Data() + at;
  io.avail_out = static_cast<uint32_t>(span);
  const uint32_t had_in = io.avail_in;
  const Inflater::Status status = span > 0 ? fast_->Inflate(io) : Inflater::Status::kFailed;
  const size_t taken = had_in - io.avail_in;
  const size_t made = span - io.avail_out;
  in_ += taken;
  Sum(ring_->Data() + at, made);
  produced_ += made;
  walk_->Used(in_);
  // Failing on a plain block, or stopping short of its end, it is not
  // reading the stream as zlib does.
  return status != Inflater::Status::kFailed && (taken > 0 || made > 0);
}

void CheckedInflater::MakeRoom(uint64_t end) {
  // Here the read has all the output there is; the boundary kept may move
  // up to it, or its window is kept apart.
  Advance(copied_, end);
  if (produced_ - keep_from_ < kRing) return;
  if (!window_saved_) {
    const Boundary& kept = boundaries_.front();
    saved_window_.resize(static_cast<size_t>(kept.out - WindowStart(kept.out)));
    CopyRing(saved_window_.data(), WindowStart(kept.out), kept.out);
    window_saved_ = true;
  }
  // Windows of later boundaries lie past the output the read has.
  keep_from_ = std::max(keep_from_, WindowStart(copied_));
}

bool CheckedInflater::Advance(uint64_t limit, uint64_t below) {
  bool moved = false;
  while (boundaries_.size() > 1 && summed_ > 1) {
    const Boundary& next = boundaries_[1];
    if (next.out > limit || next.out >= below || next.last) break;
    boundaries_.pop_front();
    --summed_;
    moved = true;
  }
  if (moved) {
    window_saved_ = false;
    keep_from_ = std::max(keep_from_, WindowStart(boundaries_.front().out));
  }
  return moved;
}

void CheckedInflater::Sum(const uint8_t* data, size_t size) {
  uint64_t at = produced_;
  const uint64_t until = produced_ + size;
  for (; summed_ < boundaries_.size() && boundaries_[summed_].out <= until; ++summed_) {
    Boundary& b = boundaries_[summed_];
    adler_ = Adler32(adler_, data + (at - produced_), static_cast<size_t>(b.out - at));
    at = b.out;
    b.adler = adler_;
  }
  adler_ = Adler32(adler_, data + (at - produced_), static_cast<size_t>(until - at));
}

void CheckedInflater::CopyRing(uint8_t* to, uint64_t from, uint64_t until) const {
  while (from < until) {
    const size_t at = static_cast<size_t>(from % kRing);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(until - from, kRing - at));
    std::memcpy(to, ring_->Data() + at, n);
    to += n;
    from += n;
  }
}

CheckedInflater::Handover CheckedInflater::TakeOver(uint8_t* buffer, uint64_t position, uint32_t count) {
  const uint64_t end = position + count;
  // The last boundary before the read's end whose sum (and so whose output)
  // is known. zlib resumed there has output space left in this read, as
  // zlib from the start had there, so it takes the same input pieces and
  // meets the same things.
  size_t chosen = 0;
  for (size_t i = 1; i < summed_; ++i) {
    if (boundaries_[i].out >= end || boundaries_[i].last) break;
    chosen = i;
  }
  const Boundary& b = boundaries_[chosen];
  if (b.out > copied_) CopyRing(buffer + (copied_ - position), copied_, b.out);
  Handover handover;
  if (b.bit == 0) {
    handover.zlib = MakeZlibInflater();  // the stream's start, header and all
    return handover;
  }
  std::vector<uint8_t> window;
  if (chosen == 0 && window_saved_) {
    window = std::move(saved_window_);
  } else {
    window.resize(static_cast<size_t>(b.out - WindowStart(b.out)));
    CopyRing(window.data(), WindowStart(b.out), b.out);
  }
  // The boundary's byte is taken in part: the rest of its bits go in first.
  // The walk has read past it, so it is in.
  handover.in = static_cast<size_t>(b.bit / 8);
  const int used = static_cast<int>(b.bit % 8);
  int bits = 0;
  uint32_t value = 0;
  if (used > 0) {
    bits = 8 - used;
    value = data_[handover.in] >> used;
    ++handover.in;
  }
  handover.zlib = ResumeZlib(window, bits, value, b.adler);
  handover.out = b.out;
  return handover;
}

}  // namespace tarnwick
