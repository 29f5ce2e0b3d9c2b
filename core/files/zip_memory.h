#pragma once
// A zip archive held in memory, for minizip's unz* calls: the stream record is the callback table's opaque
// value, reads come straight from the caller's bytes, nothing is copied or written. The stream and the bytes
// must outlive the unzFile opened over them. Callable from any thread on its own stream.

#include <cstddef>
#include <cstdint>
#include <unzip.h>

struct zip_memory_stream {
    zlib_filefunc64_def functions {};
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
};

// Points the stream at the bytes and fills its callback table.
void zip_memory_stream_init(zip_memory_stream& stream, const uint8_t* data, size_t size);

// Opens the archive over the stream (initialised here); null when minizip finds no archive in the bytes.
unzFile zip_open_memory(zip_memory_stream& stream, const uint8_t* data, size_t size);
