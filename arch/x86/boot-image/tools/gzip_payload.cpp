#include "gzip_payload.h"

#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <zlib.h>

namespace mkimage {

namespace {

constexpr size_t dictionary_size = size_t(1) << MAX_WBITS;   // deflate's 32 KiB window

struct deflated_block {
    std::vector<uint8_t> bytes;
    uint32_t crc = 0;
    size_t length = 0;   // of the kernel's bytes it holds
    const char *error = nullptr;   // no allocation on a worker thread's way out
    bool done = false;
};

// Deflates block `index` of the `size` bytes at `data` on its own.
deflated_block deflate_block(const uint8_t *data, size_t size, size_t index)
{
    deflated_block block;
    size_t start = index * gzip_payload_block;
    block.length = size - start < gzip_payload_block ? size - start : gzip_payload_block;
    bool last = start + block.length == size;
    z_stream stream{};
    // Raw deflate (windowBits -15): the member's header and trailer are
    // written around the blocks.
    int status = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        block.error = status == Z_MEM_ERROR ? "out of memory" : "deflateInit2 failed";
        return block;
    }
    try {
        if (start != 0) {
            size_t dictionary = start < dictionary_size ? start : dictionary_size;
            status = deflateSetDictionary(&stream, data + start - dictionary, static_cast<uInt>(dictionary));
        }
        // Room for the block and its sync marker; should that not do,
        // deflate goes on into more.
        block.bytes.resize(deflateBound(&stream, block.length) + 16);
        stream.next_in = const_cast<Bytef *>(data + start);
        stream.avail_in = static_cast<uInt>(block.length);
        stream.next_out = block.bytes.data();
        stream.avail_out = static_cast<uInt>(block.bytes.size());
        int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        // Either flush is complete when deflate leaves room unused.
        while (status == Z_OK) {
            status = deflate(&stream, flush);
            if (status != Z_OK || stream.avail_out != 0)
                break;
            size_t used = block.bytes.size();
            block.bytes.resize(2 * used);
            stream.next_out = block.bytes.data() + used;
            stream.avail_out = static_cast<uInt>(used);
        }
        if (last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0) {
            block.bytes.resize(block.bytes.size() - stream.avail_out);
            block.crc = static_cast<uint32_t>(crc32(0, data + start, static_cast<uInt>(block.length)));
        } else {
            block.error = "deflate failed";
        }
    } catch (const std::bad_alloc &) {
        block.error = "out of memory";
    }
    deflateEnd(&stream);
    if (block.error != nullptr)
        block.bytes = {};
    return block;
}

// The blocks, handed out to the threads in order and collected for the
// sink in order. A thread takes the next block only while fewer than
// `ahead` blocks wait for the sink.
struct block_queue {
    const uint8_t *data;
    size_t size;
    size_t count;
    size_t ahead;
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0;      // the next block to deflate
    size_t taken = 0;     // blocks the sink has had
    bool stop = false;
    std::vector<deflated_block> blocks;
};

void deflate_blocks(block_queue *q)
{
    std::unique_lock<std::mutex> hold(q->lock);
    for (;;) {
        q->changed.wait(hold, [q] { return q->stop || q->next == q->count || q->next < q->taken + q->ahead; });
        if (q->stop || q->next == q->count)
            return;
        size_t index = q->next++;
        hold.unlock();
        deflated_block block = deflate_block(q->data, q->size, index);
        hold.lock();
        q->blocks[index] = std::move(block);
        q->blocks[index].done = true;
        q->changed.notify_all();
    }
}

// The threads of one compression; stopped and joined however it ends.
struct worker_threads {
    block_queue *queue;
    std::vector<std::thread> threads;

    ~worker_threads()
    {
        {
            std::lock_guard<std::mutex> hold(queue->lock);
            queue->stop = true;
        }
        queue->changed.notify_all();
        for (std::thread &t : threads)
            t.join();
    }
};

void put_le32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

unsigned processors_available()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string gzip_payload(const uint8_t *data, size_t size, unsigned threads, const payload_sink &sink)
{
    // ISIZE holds the kernel's whole length; the kernel check has bounded it.
    if (size > 0xFFFFFFFFull)
        return "kernel too large to compress";
    block_queue queue;
    queue.data = data;
    queue.size = size;
    // An empty kernel is one empty block: the stream still needs its end.
    queue.count = size == 0 ? 1 : (size + gzip_payload_block - 1) / gzip_payload_block;
    if (threads == 0)
        threads = processors_available();
    if (threads > queue.count)
        threads = static_cast<unsigned>(queue.count);
    // Blocks take from under 1 ms (random bytes) to 30 ms (text) each: with
    // only two per thread allowed ahead, one slow block held the others up
    // (a sixth of the time on 15 threads); four per thread keep every
    // thread busy.
    queue.ahead = 4 * size_t(threads);
    queue.blocks.resize(queue.count);

    std::string problem = sink(gzip_payload_header, sizeof gzip_payload_header);
    if (!problem.empty())
        return problem;

    worker_threads workers{&queue, {}};
    // One thread is enough to start; without any this one deflates alone.
    if (threads > 1) {
        try {
            for (unsigned i = 0; i < threads; i++)
                workers.threads.emplace_back(deflate_blocks, &queue);
        } catch (const std::system_error &) {
        }
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < queue.count; i++) {
        deflated_block block;
        if (workers.threads.empty()) {
            block = deflate_block(data, size, i);
        } else {
            std::unique_lock<std::mutex> hold(queue.lock);
            queue.changed.wait(hold, [&] { return queue.blocks[i].done; });
            block = std::move(queue.blocks[i]);
        }
        if (block.error != nullptr)
            return block.error;
        crc = static_cast<uint32_t>(crc32_combine(crc, block.crc, static_cast<z_off_t>(block.length)));
        problem = sink(block.bytes.data(), block.bytes.size());
        if (!problem.empty())
            return problem;
        if (!workers.threads.empty()) {
            std::lock_guard<std::mutex> hold(queue.lock);
            queue.taken = i + 1;
            queue.changed.notify_all();
        }
    }
    uint8_t trailer[8];
    put_le32(trailer, crc);
    put_le32(trailer + 4, static_cast<uint32_t>(size));
    return sink(trailer, sizeof trailer);
}

std::string gzip_payload(const std::vector<uint8_t> &data, std::vector<uint8_t> *payload, unsigned threads)
{
    std::vector<uint8_t> out;
    std::string problem = gzip_payload(data.data(), data.size(), threads, [&out](const uint8_t *bytes, size_t n) {
        out.insert(out.end(), bytes, bytes + n);
        return std::string();
    });
    if (problem.empty())
        *payload = std::move(out);
    return problem;
}

} // namespace mkimage
