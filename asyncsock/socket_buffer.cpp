#include "asyncsock/socket_buffer.h"

#include <algorithm>
#include <cstring>

namespace asyncsock {

void TBuffer::SetSize(int size) {
    if (size <= 0) size = 1514;
    if (size == capacity_) return;
    auto fresh = std::make_unique<char[]>(static_cast<size_t>(size));
    int keep = std::min(writePos_, size);
    if (keep > 0) std::memcpy(fresh.get(), storage_.get(), static_cast<size_t>(keep));
    storage_ = std::move(fresh);
    capacity_ = size;
    writePos_ = keep;
    readPos_ = std::min(readPos_, writePos_);
}

int TBuffer::Write(const void* data, int len) {
    int room = capacity_ - writePos_;
    if (room <= 0 || len <= 0) return 0;
    int n = std::min(room, len);
    std::memcpy(storage_.get() + writePos_, data, static_cast<size_t>(n));
    writePos_ += n;
    return n;
}

std::pair<const char*, int> TBuffer::Peek() const {
    if (writePos_ <= readPos_) return {nullptr, 0};
    return {storage_.get() + readPos_, writePos_ - readPos_};
}

int TBuffer::Remove(int len) {
    int n = std::clamp(len, 0, writePos_ - readPos_);
    readPos_ += n;
    if (readPos_ >= writePos_) readPos_ = writePos_ = 0;
    return n;
}

void TSendList::Append(const char* data, int len) {
    if (len <= 0) return;
    if (chunks_.empty()) chunks_.emplace_back(chunkSize_);
    for (;;) {
        int taken = chunks_.back().Write(data, len);
        data += taken;
        len -= taken;
        if (len <= 0) return;
        chunks_.emplace_back(chunkSize_);
    }
}

std::pair<const char*, int> TSendList::Front() {
    while (!chunks_.empty()) {
        auto unsent = chunks_.front().Peek();
        if (unsent.second > 0 || chunks_.size() == 1) return unsent;
        chunks_.pop_front();
    }
    return {nullptr, 0};
}

std::vector<std::pair<int, int>> TSendList::Chunks() const {
    std::vector<std::pair<int, int>> chunks;
    for (const TBuffer& b : chunks_) chunks.emplace_back(b.Capacity(), b.Peek().second);
    return chunks;
}

} // namespace asyncsock
