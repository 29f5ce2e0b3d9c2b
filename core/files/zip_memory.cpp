/*
 * Lets minizip read an archive from a byte range through its file callbacks. The initialiser
 * stores the stream's own address as the opaque value, the open callback returns it as the file
 * handle, and read, tell and seek then work on its position. The bytes stay the caller's.
 */
#include "core/files/zip_memory.h"

#include <algorithm>
#include <cstring>

namespace {

voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto* s = static_cast<zip_memory_stream*>(stream);
    // Also covers a position beyond the end, where the unsigned subtraction below would wrap to a
    // huge count.
    if (s->position >= s->size)
        return 0;
    // With size 100 and position 90, a request for 20 bytes copies 10.
    const uint64_t count = std::min<uint64_t>(size, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, static_cast<size_t>(count));
    s->position += count;
    return static_cast<uLong>(count);
}

uLong ZCALLBACK memory_write(voidpf, voidpf, const void*, uLong)
{
    return 0; // read only
}

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) { return static_cast<zip_memory_stream*>(stream)->position; }

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<zip_memory_stream*>(stream);
    // A position past the end is accepted; reads from there give nothing.
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        s->position = offset;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        s->position += offset;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        // An offset of 0 lands on the size, so a following tell gives the archive's length.
        s->position = s->size + offset;
        break;
    default:
        return -1;
    }
    return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }

int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

} // namespace

void zip_memory_stream_init(zip_memory_stream& stream, const uint8_t* data, size_t size)
{
    stream.data = data;
    stream.size = size;
    stream.position = 0;
    stream.functions.zopen64_file = memory_open;
    stream.functions.zread_file = memory_read;
    stream.functions.zwrite_file = memory_write;
    stream.functions.ztell64_file = memory_tell;
    stream.functions.zseek64_file = memory_seek;
    stream.functions.zclose_file = memory_close;
    stream.functions.zerror_file = memory_error;
    // The table points back at this very object, so a copied or moved stream would still refer to
    // the old one; initialise it where it will stay.
    stream.functions.opaque = &stream;
}

unzFile zip_open_memory(zip_memory_stream& stream, const uint8_t* data, size_t size)
{
    zip_memory_stream_init(stream, data, size);
    return unzOpen2_64("memory", &stream.functions);
}
